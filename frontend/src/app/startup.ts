import { getConfig, getSavedSession } from "../commands/drive";
import { appStore } from "./store";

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
