// Window messages between the page and the framed web application. The page listens to its own
// frame only, at the frame's origin only, and sends to that origin only.

export const NOTIFICATION_REQUEST_TYPE = "norvane-desktop-native-notification";
export const OPEN_QUILLO_TYPE = "norvane-desktop-open-quillo";

const NOTIFYING_MODULES: readonly string[] = ["mail", "vorta", "todo", "drive"];

/**
 * True only for a message sent by the document in the page's own frame, at the framed origin: a
 * message from the page itself, another window or a frame nested in the application is not one,
 * nor is one sent after the frame navigated to another origin.
 */
export function isFramedAppMessage(
  event: Pick<MessageEvent, "origin" | "source">,
  frame: HTMLIFrameElement | null,
  framedOrigin: string,
): boolean {
  if (!frame) return false;
  const frameWindow = frame.contentWindow;
  return frameWindow !== null && event.origin === framedOrigin && event.source === frameWindow;
}

// The program keeps at most this many characters of a notification's title and body (it cuts the
// rest, "…" last). A framed application may send fields of any size: they are cut here, the same
// way, so a field of many megabytes never crosses the bridge (where the call would be refused).
export const NOTIFICATION_TITLE_MAX_CHARS = 256;
export const NOTIFICATION_BODY_MAX_CHARS = 4096;

/**
 * `text` cut to at most `max` characters (code points, as the program counts them), the last of
 * them "…" when it was cut. Walks no further than needed, whatever the length of `text`.
 */
export function cutToChars(text: string, max: number): string {
  let index = 0;
  let keep = 0; // where the first `max - 1` characters end
  for (let chars = 0; chars <= max; chars++) {
    if (index >= text.length) return text;
    if (chars === max - 1) keep = index;
    const code = text.codePointAt(index) ?? 0;
    index += code > 0xffff ? 2 : 1;
  }
  return text.slice(0, keep) + "…";
}

export interface NotificationRequest {
  module: string;
  title: string;
  body: string;
}

/** The notification a message asks for, or null when the message is not such a request. */
export function notificationRequestOf(data: unknown): NotificationRequest | null {
  if (data === null || typeof data !== "object") return null;
  const message = data as { type?: unknown; module?: unknown; title?: unknown; body?: unknown };
  if (message.type !== NOTIFICATION_REQUEST_TYPE) return null;
  const module = typeof message.module === "string" && NOTIFYING_MODULES.includes(message.module) ? message.module : "system";
  // A missing, empty, null, false or zero value counts as absent.
  return {
    module,
    title: message.title ? cutToChars(String(message.title), NOTIFICATION_TITLE_MAX_CHARS) : "Norvane",
    body: message.body ? cutToChars(String(message.body), NOTIFICATION_BODY_MAX_CHARS) : "",
  };
}

/** Asks the framed application to open its assistant; delivered only to a document of that origin. */
export function postOpenQuillo(frame: HTMLIFrameElement | null, framedOrigin: string): void {
  frame?.contentWindow?.postMessage({ type: OPEN_QUILLO_TYPE }, framedOrigin);
}
