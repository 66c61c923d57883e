import { useEffect, useState } from "preact/hooks";
import { failureText, isSyncAllowed } from "../commands";
import { appStore, useAppStore } from "../app/store";
import { ErrorBox } from "./ErrorBox";
import { spaceBadge } from "./labels";
import { loadSpaces, saveSelectionAndPull, selectedAllowedCount, SESSION_EXPIRED_NOTICE } from "./spaces";
import { useShown } from "./useShown";

/** The spaces the user may see, with the ones to copy onto this computer ticked. */
export function SpacesScreen() {
  const spaces = useAppStore((s) => s.spaces);
  const selected = useAppStore((s) => s.selectedSpaceIds);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [offline, setOffline] = useState(false);
  const [saving, setSaving] = useState(false);
  const shown = useShown();

  const load = async () => {
    setLoading(true);
    setError(null);
    setOffline(false);
    const result = await loadSpaces();
    if (!shown()) return;
    if (result.kind === "expired") {
      setError(SESSION_EXPIRED_NOTICE);
      setOffline(false);
    } else if (result.kind === "failed") {
      setError(result.text);
      setOffline(true);
    }
    setLoading(false);
  };

  useEffect(() => {
    void load();
  }, []);

  const synchronise = async () => {
    setSaving(true);
    try {
      await saveSelectionAndPull(appStore.getState().selectedSpaceIds);
    } catch (failure) {
      if (shown()) setError(failureText(failure));
    } finally {
      if (shown()) setSaving(false);
    }
  };

  const count = selectedAllowedCount(spaces, selected);

  return (
    <section class="card">
      <h1>Espaces à synchroniser</h1>
      <p class="muted">
        Sélectionnez les dossiers métiers à synchroniser localement. Les espaces sensibles « web uniquement » restent
        accessibles depuis Norvane mais ne sont jamais copiés sur le poste.
      </p>
      {loading && <p class="muted">Chargement des espaces depuis Norvane Drive…</p>}
      <ErrorBox text={error}>
        {offline && (
          <p class="offline-note">
            Mode hors ligne de secours affiché. La synchronisation réelle reprendra quand l’API sera joignable.
          </p>
        )}
      </ErrorBox>
      <ul class="space-list">
        {spaces.map((space) => {
          const allowed = isSyncAllowed(space);
          const badge = spaceBadge(space);
          return (
            <li key={space.id} class={allowed ? undefined : "space-disabled"}>
              <label>
                <input
                  type="checkbox"
                  disabled={!allowed}
                  checked={allowed && selected.includes(space.id)}
                  onChange={() => appStore.getState().toggleSpace(space.id)}
                />
                <span class="space-name">{space.name}</span>
                <span class={badge.className}>{badge.text}</span>
              </label>
            </li>
          );
        })}
      </ul>
      <div class="actions">
        <button type="button" class="secondary" disabled={loading} onClick={() => void load()}>
          Réessayer
        </button>
        <button type="button" disabled={count === 0 || saving} onClick={() => void synchronise()}>
          {`Synchroniser ${count} espace(s)`}
        </button>
      </div>
    </section>
  );
}
