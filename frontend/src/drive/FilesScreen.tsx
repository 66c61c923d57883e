import { useEffect, useState } from "preact/hooks";
import { failureText, listLocalFiles, type FileAction, type LocalFileView } from "../commands";
import { appStore } from "../app/store";
import { ErrorBox } from "./ErrorBox";
import { fileNameOf, formatBytes } from "./format";
import { fileCounters, FILES_LIST_LIMIT, rowButtons, runFileAction } from "./fileActions";
import { fileSyncLabel, pinLabel } from "./labels";
import { StatCells } from "./StatCells";
import { useShown } from "./useShown";

/** The local index's files, with the actions the program offers for each. */
export function FilesScreen() {
  const [files, setFiles] = useState<LocalFileView[]>([]);
  const [loading, setLoading] = useState(true);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Every row whose action still runs keeps its buttons disabled, whatever another row does.
  const [busyPaths, setBusyPaths] = useState<ReadonlySet<string>>(() => new Set());
  const shown = useShown();

  const refresh = async () => {
    setLoading(true);
    setError(null);
    try {
      const answer = await listLocalFiles(FILES_LIST_LIMIT, 0);
      if (shown()) setFiles(answer);
    } catch (failure) {
      if (shown()) setError(failureText(failure));
    } finally {
      if (shown()) setLoading(false);
    }
  };

  useEffect(() => {
    void refresh();
  }, []);

  const markBusy = (path: string, busy: boolean) =>
    setBusyPaths((paths) => {
      const next = new Set(paths);
      if (busy) next.add(path);
      else next.delete(path);
      return next;
    });

  const act = async (action: FileAction, path: string) => {
    setError(null);
    setSuccess(null);
    markBusy(path, true);
    try {
      const outcome = await runFileAction(action, path);
      if (!shown()) return;
      setSuccess(outcome.success);
      if (outcome.refresh) await refresh();
    } catch (failure) {
      if (shown()) setError(failureText(failure));
    } finally {
      if (shown()) markBusy(path, false);
    }
  };

  const counters = fileCounters(files);

  return (
    <section class="card files-card">
      <div class="section-heading">
        <div>
          <h1>Fichiers Drive locaux</h1>
          <p class="muted">
            Actions contextuelles dans l’app : lien, ouverture Norvane, révélation, garder localement et libérer
            l’espace.
          </p>
        </div>
        <button type="button" class="secondary" onClick={() => appStore.getState().setScreen("status")}>
          Diagnostic sync
        </button>
      </div>
      <StatCells
        class="stats compact-stats"
        label="Résumé fichiers locaux"
        cells={[
          ["Fichiers", files.length],
          ["Cloud-only", counters.cloudOnly],
          ["À traiter", counters.pending],
          ["Conflits", counters.conflicts],
        ]}
      />
      {success && (
        <p class="success" role="status">
          {success}
        </p>
      )}
      <ErrorBox text={error} />
      <div class="actions compact-actions">
        <button type="button" disabled={loading} onClick={() => void refresh()}>
          {loading ? "Actualisation…" : "Actualiser"}
        </button>
      </div>
      {loading ? (
        <p class="muted">Lecture de l’index local…</p>
      ) : files.length === 0 ? (
        <p class="muted">
          Aucun fichier indexé. Lancez une synchronisation ou envoyez un fichier local depuis le dossier Norvane Drive.
        </p>
      ) : (
        <ul class="files-list" aria-label="Fichiers Drive locaux">
          {files.map((file) => {
            const name = fileNameOf(file.local_path);
            const busy = busyPaths.has(file.local_path);
            return (
              <li key={file.local_path} class="file-row">
                <div class="file-main">
                  <strong>{name}</strong>
                  <code>{file.local_path}</code>
                </div>
                <div class="file-meta">
                  <span>{formatBytes(file.size_bytes)}</span>
                  <span class={`pill sync-${file.sync_state}`}>{fileSyncLabel(file.sync_state)}</span>
                  <span class={`pill pin-${file.pin_state}`}>{pinLabel(file.pin_state)}</span>
                </div>
                <div class="file-actions" aria-label={`Actions ${name}`}>
                  {rowButtons(file).map((button) => (
                    <button
                      key={button.action}
                      type="button"
                      class="secondary"
                      disabled={busy}
                      onClick={() => void act(button.action, file.local_path)}
                    >
                      {button.label}
                    </button>
                  ))}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
