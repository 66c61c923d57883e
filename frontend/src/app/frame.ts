// Which address of the web application the page frames, worked out once per page load from
// the page's own query string (module windows pass their route in `pwaPath`).

declare const __NORVANE_WEB_APP_ORIGIN__: string;

/** The web platform's origin, built into the page; it is one of the policy's frame origins. */
export const webAppBaseUrl: string = __NORVANE_WEB_APP_ORIGIN__;

/** The framed path: `pwaPath` ("/" when absent or empty), plus "desktopWindow=1" for module windows. */
export function framedPath(search: string): string {
  const query = new URLSearchParams(search);
  let path = query.get("pwaPath") || "/";
  if (query.get("desktopWindow") === "1") {
    path += (path.includes("?") ? "&" : "?") + "desktopWindow=1";
  }
  return path;
}

export function webAppUrl(path: string, base: string = webAppBaseUrl): string {
  return base.replace(/\/+$/, "") + (path.startsWith("/") ? path : "/" + path);
}

/** Scheme, host and port of a frame URL: the only origin the page talks to by window messages. */
export function originOf(url: string): string {
  return new URL(url).origin;
}

/** Module windows carry `desktopWindow=1`; only the main window runs the update start-up. */
export function isModuleWindow(search: string): boolean {
  return new URLSearchParams(search).get("desktopWindow") === "1";
}

/**
 * The program's early word that the frame's document could not be loaded (the engine tells the
 * page nothing for a refused connection): event "norvane://frame-load-failed" with `{url, reason}`.
 * True when it is about the framed origin.
 */
export function isFrameFailureFor(payload: unknown, framedOrigin: string): boolean {
  if (payload === null || typeof payload !== "object") return false;
  const url = (payload as { url?: unknown }).url;
  if (typeof url !== "string") return false;
  try {
    return originOf(url) === framedOrigin;
  } catch {
    return false;
  }
}
