import { useEffect, useState } from "preact/hooks";
import {
  clearSyncLogs,
  exportSyncLogs,
  failureText,
  getSyncLogs,
  logout,
  pullProgress,
  pushProgress,
  runPullSync,
  runPushSync,
  syncStatus,
  type PullProgress,
  type PushProgress,
  type SyncLogEntry,
  type SyncStatus,
} from "../commands";
import { appStore, useAppStore } from "../app/store";
import { ErrorBox } from "./ErrorBox";
import { formatLogTime } from "./format";
import { PathText } from "./PathText";
import { StatCells } from "./StatCells";
import { logLevelLabel, stateLabel } from "./labels";
import {
  isBusy,
  pullCounts,
  pullHeadline,
  pushCounts,
  pushHeadline,
  sessionExpired,
  shownState,
  showsPull,
  showsPush,
} from "./progress";
import { startStatusPolling, STATUS_LOG_LIMIT } from "./statusPolling";
import { useShown } from "./useShown";

/** Where a signed-in user follows synchronisation. */
export function StatusScreen() {
  const syncRoot = useAppStore((s) => s.config?.sync_root ?? null);
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [pull, setPull] = useState<PullProgress | null>(null);
  const [push, setPush] = useState<PushProgress | null>(null);
  const [logs, setLogs] = useState<SyncLogEntry[]>([]);
  const [actionError, setActionError] = useState<string | null>(null);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const shown = useShown();

  useEffect(
    () =>
      startStatusPolling(
        { syncStatus, pullProgress, pushProgress, getSyncLogs },
        { status: setStatus, pull: setPull, push: setPush, logs: setLogs },
      ),
    [],
  );

  const busy = isBusy(pull, push);
  const state = shownState(busy, status);
  const expired = sessionExpired(pull, push, actionError, logs);

  const startCycle = async (start: () => Promise<void>) => {
    setActionError(null);
    setExportedPath(null);
    try {
      await start();
      const latest = await getSyncLogs(STATUS_LOG_LIMIT);
      if (shown()) setLogs(latest);
    } catch (failure) {
      if (shown()) setActionError(failureText(failure));
    }
  };

  const exportLog = async () => {
    setActionError(null);
    try {
      const path = await exportSyncLogs();
      if (shown()) setExportedPath(path);
    } catch (failure) {
      if (shown()) setActionError(failureText(failure));
    }
  };

  const clearLog = async () => {
    setActionError(null);
    setExportedPath(null);
    try {
      await clearSyncLogs();
      if (shown()) setLogs([]);
    } catch (failure) {
      if (shown()) setActionError(failureText(failure));
    }
  };

  const signInAgain = () => {
    logout().catch((failure) => console.warn("[Norvane Drive] déconnexion impossible", failureText(failure)));
    appStore.getState().reset();
  };

  const goTo = (screen: "files" | "settings") => appStore.getState().setScreen(screen);

  return (
    <section class="card">
      <h1>Synchronisation</h1>
      {status === null ? (
        <p>Lecture de l'état…</p>
      ) : (
        <>
          <p class={`sync-state sync-${state}`}>{stateLabel(state)}</p>
          {showsPull(pull) && (
            <CycleBlock
              class="pull-progress"
              headline={pullHeadline(pull)}
              current={pull.running ? pull.current_file : null}
              counts={pullCounts(pull)}
              error={pull.last_error}
            />
          )}
          {showsPush(push) && (
            <CycleBlock class="push-progress" headline={pushHeadline(push)} counts={pushCounts(push)} error={push.last_error} />
          )}
          <ErrorBox text={expired ? "Session Drive expirée. Reconnectez-vous pour relancer la synchronisation." : null}>
            <div class="actions compact-actions">
              <button type="button" onClick={signInAgain}>
                Se reconnecter
              </button>
            </div>
          </ErrorBox>
          <ErrorBox text={actionError} />
          <StatCells
            class="stats"
            cells={[
              ["À envoyer", status.pending_uploads],
              ["À recevoir", status.pending_downloads],
              ["Conflits", status.conflicts],
              ["Erreurs", status.errors],
            ]}
          />
        </>
      )}
      {syncRoot && (
        <p class="muted">
          Dossier : <PathText path={syncRoot} />
        </p>
      )}
      <section class="sync-diagnostics" aria-labelledby="sync-diagnostics-title">
        <div class="section-heading">
          <h2 id="sync-diagnostics-title">Diagnostic sync</h2>
          <span class="muted">Journal local exportable pour support</span>
        </div>
        {logs.length > 0 ? (
          <ol class="sync-log-list" aria-label="Derniers événements de synchronisation">
            {logs.map((entry, index) => (
              <li key={`${entry.ts}-${index}`} class={`sync-log sync-log-${entry.level}`}>
                <div class="sync-log-meta">
                  {`${formatLogTime(entry.ts)} · ${logLevelLabel(entry.level)} · ${entry.scope}`}
                </div>
                <div>{entry.message}</div>
              </li>
            ))}
          </ol>
        ) : (
          <p class="muted">Aucun événement récent. Lancez une synchronisation pour alimenter le diagnostic.</p>
        )}
        {exportedPath && (
          <p class="success" role="status">
            Journal exporté : <PathText path={exportedPath} />
          </p>
        )}
        <div class="actions compact-actions">
          <button type="button" class="secondary" onClick={() => void exportLog()}>
            Exporter le journal
          </button>
          <button type="button" class="secondary" onClick={() => void clearLog()}>
            Vider
          </button>
        </div>
      </section>
      <div class="actions">
        <button type="button" disabled={busy} onClick={() => void startCycle(runPullSync)}>
          {pull?.running ? "Synchronisation…" : "Synchroniser maintenant"}
        </button>
        <button type="button" disabled={busy} onClick={() => void startCycle(runPushSync)}>
          {push?.running ? "Envoi…" : "Envoyer les modifications"}
        </button>
        <button type="button" class="secondary" onClick={() => goTo("files")}>
          Fichiers locaux
        </button>
        <button type="button" class="secondary" onClick={() => goTo("settings")}>
          Paramètres
        </button>
      </div>
    </section>
  );
}

/** One cycle's block: its line, what it is on, its counts and its own last error. */
function CycleBlock({ class: className, headline, current, counts, error }: {
  class: string;
  headline: string;
  current?: string | null;
  counts: string | null;
  error: string | null;
}) {
  return (
    <div class={className}>
      <p class="muted">{headline}</p>
      {current && (
        <p class="muted">
          <PathText path={current} />
        </p>
      )}
      {counts && <p class="muted">{counts}</p>}
      <ErrorBox text={error} />
    </div>
  );
}
