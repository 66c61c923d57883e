import { getConfig, getSavedSession } from "../commands/drive";
import { appStore } from "./store";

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
