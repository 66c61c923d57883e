// Which address of the web application the page frames, worked out once per page load from
// the page's own query string (module windows pass their route in `pwaPath`).

declare const __NORVANE_WEB_APP_ORIGIN__: string;

/** The web platform's origin, built into the page; it is one of the policy's frame origins. */
export const webAppBaseUrl: string =
  typeof __NORVANE_WEB_APP_ORIGIN__ === "string" ? __NORVANE_WEB_APP_ORIGIN__ : "https://app.norvane.cloud";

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
