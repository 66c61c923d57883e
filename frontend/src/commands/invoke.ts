import { NO_BRIDGE_TEXT, shellBridge } from "../bridge";

export type CommandArgs = Record<string, unknown>;

/**
 * Sends one command to the program and returns the promise of its reply, as is: no time-out,
 * retry, queueing or reshaping. Never throws: a missing bridge or a bridge that throws becomes a
 * rejected promise, so callers handle every failure in one place.
 */
export function invokeCommand<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const bridge = shellBridge();
    if (!bridge) {
      reject(new Error(NO_BRIDGE_TEXT));
      return;
    }
    Promise.resolve(bridge.invoke(name, args ?? {})).then((reply) => resolve(reply as T), reject);
  });
}

/**
 * The text a screen shows for a caught failure: the message of an error object, else the value
 * as text, so a native command's French sentence is shown unchanged. Errors made in another
 * script world are not `instanceof Error` here, hence the duck test on `message`.
 */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

// The program words a missing or expired session "Session expirée : reconnectez-vous", and an
// HTTP refusal with the status and its phrase ("HTTP 401 Unauthorized", "(HTTP 401 …"). A bare
// "401" proves nothing: a sync summary of 401 files or a file named rapport-401.pdf is not a
// lost session, and treating it as one would sign the user out.
const SESSION_EXPIRED_MARKERS: readonly RegExp[] = [
  /session expirée/,
  /(^|[^0-9])401 unauthorized/,
  /\(http 401([^0-9]|$)/,
];

/** True when a failure or log text says that the Drive session is gone. */
export function isSessionExpiredText(text: string): boolean {
  const lower = text.toLowerCase();
  return SESSION_EXPIRED_MARKERS.some((marker) => marker.test(lower));
}
