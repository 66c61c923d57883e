import { getConfig, getSavedSession } from "../commands/drive";
import { desktopNotify } from "../services";
import { checkForUpdate, checkUpdateCompletion } from "../update/seam";
import { appStore } from "./store";

export const UPDATE_COMPLETION_DELAY_MS = 250;
export const SILENT_UPDATE_CHECK_DELAY_MS = 2750;
export const UPDATE_NOTIFICATION_TITLE = "Norvane Desktop mise à jour";

/**
 * Reads the configuration again into the store. The folder screen calls it once `set_sync_root`
 * has succeeded, so every screen shows the folder just chosen without a page reload. A failure
 * reaches the caller (the folder was stored all the same: only the view is behind).
 */
export async function refreshConfig(): Promise<void> {
  appStore.getState().setConfig(await getConfig());
}

/**
 * What the page learns at its start: the configuration, then the saved session. A user already
 * signed in goes on to the spaces (or to the folder choice when no folder is set yet); otherwise
 * the sign-in screen stays. Failures only reach the console: the sign-in screen is the way out.
 */
export async function loadStartState(log: Pick<Console, "error"> = console): Promise<void> {
  const store = appStore.getState();
  let config;
  try {
    config = await getConfig();
  } catch (failure) {
    log.error("[Norvane Desktop] configuration illisible", failure);
    return;
  }
  store.setConfig(config);
  try {
    const session = await getSavedSession();
    if (session) {
      store.setSession(session);
      store.setScreen(config.sync_root ? "spaces" : "folder");
    }
  } catch (failure) {
    log.error("[Norvane Desktop] session enregistrée illisible", failure);
  }
}

/**
 * The update steps of a page start in the main window: 250 ms after the start, recognise an update
 * that this start completes and announce it; otherwise, 2750 ms later, look for a newer version
 * without a word unless one is found. Answers the function that cancels whatever has not run yet.
 */
export function startUpdateSteps(log: Pick<Console, "warn"> = console): () => void {
  let cancelled = false;
  let silentCheck: ReturnType<typeof setTimeout> | undefined;
  const completionCheck = setTimeout(async () => {
    let completed;
    try {
      completed = await checkUpdateCompletion();
    } catch (failure) {
      log.warn("[Norvane Desktop] fin de mise à jour illisible", failure);
    }
    if (cancelled) return;
    if (completed?.stage === "completed") {
      desktopNotify("system", UPDATE_NOTIFICATION_TITLE, completed.message).catch((failure) =>
        log.warn("[Norvane Desktop] notification de mise à jour impossible", failure),
      );
      return;
    }
    silentCheck = setTimeout(() => void checkForUpdate({ silent: true }), SILENT_UPDATE_CHECK_DELAY_MS);
  }, UPDATE_COMPLETION_DELAY_MS);
  return () => {
    cancelled = true;
    clearTimeout(completionCheck);
    clearTimeout(silentCheck);
  };
}
