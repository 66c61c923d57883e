import { isDesktopShell, SHELL_OPS } from "../bridge";
import { invokeCommand } from "./invoke";

export const FOLDER_DIALOG_TITLE = "Choisir le dossier Norvane Drive";
export const FOLDER_PROMPT_TEXT = "Chemin du dossier à synchroniser :";
export const FOLDER_PROMPT_DEFAULT = "~/NorvaneDrive";

/**
 * Asks the user for the folder to keep in sync: the native folder chooser inside the program,
 * the browser's prompt outside it. Resolves with the path, or null when the user cancelled.
 */
export async function pickSyncFolder(): Promise<string | null> {
  if (isDesktopShell()) {
    const chosen = await invokeCommand(SHELL_OPS.dialogOpen, {
      directory: true,
      multiple: false,
      title: FOLDER_DIALOG_TITLE,
    });
    return typeof chosen === "string" ? chosen : null;
  }
  return window.prompt(FOLDER_PROMPT_TEXT, FOLDER_PROMPT_DEFAULT);
}
