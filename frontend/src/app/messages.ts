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
    title: message.title ? String(message.title) : "Norvane",
    body: message.body ? String(message.body) : "",
  };
}

/** Asks the framed application to open its assistant; delivered only to a document of that origin. */
export function postOpenQuillo(frame: HTMLIFrameElement | null, framedOrigin: string): void {
  frame?.contentWindow?.postMessage({ type: OPEN_QUILLO_TYPE }, framedOrigin);
}
