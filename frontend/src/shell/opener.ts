import { isDesktopShell, SHELL_OPS } from "../bridge";
import { invokeCommand } from "../commands";
import { webAppUrl } from "../app/frame";

/**
 * Opens a page of the web application in the user's default browser; outside the program, in a
 * new tab that gets no handle on this page. Rejects with the opener's failure.
 */
export async function openWebAppInBrowser(path: string): Promise<void> {
  const url = webAppUrl(path);
  if (isDesktopShell()) {
    await invokeCommand(SHELL_OPS.openerOpenUrl, { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
