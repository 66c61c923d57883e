import { useState } from "preact/hooks";
import { failureText, pickSyncFolder, setSyncRoot } from "../commands";
import { refreshConfig } from "../app/startup";
import { appStore, useAppStore } from "../app/store";
import { PathText } from "./PathText";
import { useShown } from "./useShown";

/** The local folder that will hold the synchronised files. */
export function FolderScreen() {
  const displayName = useAppStore((s) => s.session?.display_name ?? "");
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shown = useShown();

  const choose = async () => {
    setError(null);
    try {
      const chosen = await pickSyncFolder();
      // Cancelling keeps the earlier choice.
      if (chosen && shown()) setPath(chosen);
    } catch (failure) {
      console.warn("[Norvane Drive] choix du dossier impossible", failureText(failure));
    }
  };

  const proceed = async () => {
    if (!path) return;
    try {
      await setSyncRoot(path);
    } catch (failure) {
      if (shown()) setError(failureText(failure));
      return;
    }
    // The folder is stored; reading the configuration again lets every screen show it. If that
    // read fails only the view is behind, so the user goes on all the same.
    try {
      await refreshConfig();
    } catch (failure) {
      console.warn("[Norvane Drive] configuration non relue", failureText(failure));
    }
    // The folder is the program's now: go on even if the panel was closed meanwhile.
    if (appStore.getState().screen === "folder") appStore.getState().setScreen("spaces");
  };

  return (
    <section class="card">
      <h1>Dossier Norvane Drive</h1>
      <p class="muted">{`Bonjour ${displayName}. Choisissez le dossier local qui contiendra vos fichiers synchronisés.`}</p>
      <div class="folder-picker">
        <button type="button" onClick={choose}>
          Choisir un dossier…
        </button>
        {path ? <PathText class="folder-path" path={path} /> : <code class="folder-path">Aucun dossier sélectionné</code>}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="actions">
        <button type="button" disabled={!path} onClick={proceed}>
          Continuer
        </button>
      </div>
    </section>
  );
}
