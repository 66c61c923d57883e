import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { isDesktopShell } from "../bridge";
import { failureText, resetPwaSession, syncStatus as readSyncStatus, type SyncStatus } from "../commands";
import { NotificationCenter } from "../panels/NotificationCenter";
import { PreferencesPanel } from "../panels/PreferencesPanel";
import { desktopNotify } from "../services";
import { subscribeInOrder } from "../shell/events";
import { openWebAppInBrowser } from "../shell/opener";
import { onUpdateStatus, UpdateBanner, type UpdateStatus } from "../update/seam";
import { offlineDiagnosisText } from "./diagnosis";
import { DriveModule } from "./DriveModule";
import { framedPath, isFrameFailureFor, originOf, webAppUrl } from "./frame";
import { isFramedAppMessage, notificationRequestOf, postOpenQuillo } from "./messages";
import { findModule } from "./modules";
import { appStore, useAppStore, type PanelRoute } from "./store";

export const FRAME_LOAD_TIMEOUT_MS = 120_000;
export const FAILED_STATUS_POLL_MS = 10_000;
const FRAME_PERMISSIONS = "clipboard-read; clipboard-write; camera; microphone; fullscreen; autoplay";

export type FrameState = "loading" | "ready" | "failed";

export function panelRouteOf(payload: unknown): PanelRoute | null {
  return payload === "drive" || payload === "preferences" || payload === "notifications" ? payload : null;
}

function openPanel(route: PanelRoute): void {
  const store = appStore.getState();
  store.setActiveApp(route);
  store.setPanelOpen(true);
}

const closePanel = () => appStore.getState().setPanelOpen(false);

/** The whole window: the framed web application, its loading and failed states, and the side panel. */
export function PwaRoot() {
  const frameUrl = useMemo(() => webAppUrl(framedPath(window.location.search)), []);
  const framedOrigin = useMemo(() => originOf(frameUrl), [frameUrl]);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const [frameKey, setFrameKey] = useState(0);
  const [frameState, setFrameState] = useState<FrameState>("loading");
  const [errorText, setErrorText] = useState<string | null>(null);
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus | null>(null);
  // The frame instance the program reported as failed: its later load events are the engine's
  // error document, not the application.
  const failedByProgram = useRef<number | null>(null);
  const currentKey = useRef(frameKey);
  currentKey.current = frameKey;
  const panelOpen = useAppStore((s) => s.panelOpen);
  const activeApp = useAppStore((s) => s.activeApp);

  // A new frame starts loading at once, in the same redraw as the key: a loopback frame can load
  // before effects run.
  const reloadFrame = () => {
    setFrameKey((key) => key + 1);
    setFrameState("loading");
    setSyncStatus(null);
  };

  // Every frame loads under a watch; a frame that never loads ends on the failed card.
  useEffect(() => {
    const watch = setTimeout(() => setFrameState((state) => (state === "loading" ? "failed" : state)), FRAME_LOAD_TIMEOUT_MS);
    return () => clearTimeout(watch);
  }, [frameKey]);

  // While the application is away, the local Drive's status tells the user what still works.
  useEffect(() => {
    if (frameState !== "failed") return;
    let live = true;
    const poll = () =>
      readSyncStatus().then(
        (status) => live && setSyncStatus(status),
        () => live && setSyncStatus(null),
      );
    void poll();
    const timer = setInterval(poll, FAILED_STATUS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [frameState]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    const warn = (event: string, failure: unknown) =>
      console.warn(`[Norvane Desktop] abonnement à ${event} impossible`, failure);
    // The program's early word that the frame could not load: a subscription of its own, since a
    // module window may make this one and none of the four below.
    const stopFrameFailures = subscribeInOrder(
      [
        ["norvane://frame-load-failed", (payload) => {
          if (!isFrameFailureFor(payload, framedOrigin)) return;
          failedByProgram.current = currentKey.current;
          setFrameState("failed");
        }],
      ],
      warn,
    );
    const stopEvents = subscribeInOrder(
      [
        ["norvane://navigate", (payload) => {
          const route = panelRouteOf(payload);
          if (route) openPanel(route);
        }],
        ["norvane://reload", () => {
          setErrorText(null);
          reloadFrame();
        }],
        ["norvane://open-quillo", () => postOpenQuillo(frameRef.current, framedOrigin)],
        ["norvane://reset-pwa-session-requested", () => {
          resetPwaSession().catch((failure) => setErrorText(failureText(failure)));
        }],
      ],
      warn,
    );
    return () => {
      stopFrameFailures();
      stopEvents();
    };
  }, [framedOrigin]);

  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (!isFramedAppMessage(event, frameRef.current, framedOrigin)) return;
      const request = notificationRequestOf(event.data);
      if (!request) return;
      desktopNotify(request.module, request.title, request.body).catch(() => {});
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [framedOrigin]);

  useEffect(() => onUpdateStatus(setUpdateStatus), []);

  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closePanel();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [panelOpen]);

  const onFrameLoad = () => {
    if (failedByProgram.current === currentKey.current) return;
    setFrameState("ready");
  };

  const openInBrowser = () => {
    setErrorText(null);
    openWebAppInBrowser("/").catch((failure) => setErrorText(failureText(failure)));
  };

  const panelLabel = findModule(activeApp).label;

  return (
    <div class="pwa-root">
      <iframe
        key={frameKey}
        ref={frameRef}
        class="pwa-root-frame"
        src={frameUrl}
        title="Norvane"
        allow={FRAME_PERMISSIONS}
        onLoad={onFrameLoad}
      />
      {frameState === "loading" && (
        <div class="pwa-loading">
          <div class="pwa-spinner" aria-hidden="true" />
          <p>Chargement de Norvane…</p>
        </div>
      )}
      {frameState === "failed" && (
        <div class="pwa-failed">
          <section class="pwa-failed-card" aria-label="Norvane inaccessible">
            <h1>Impossible d'afficher Norvane</h1>
            <p>{offlineDiagnosisText(syncStatus)}</p>
            {syncStatus && (
              <dl class="pwa-failed-summary" aria-label="État Drive hors ligne">
                <div>
                  <dt>À envoyer</dt>
                  <dd>{syncStatus.pending_uploads}</dd>
                </div>
                <div>
                  <dt>À recevoir</dt>
                  <dd>{syncStatus.pending_downloads}</dd>
                </div>
                <div>
                  <dt>Conflits</dt>
                  <dd>{syncStatus.conflicts}</dd>
                </div>
                <div>
                  <dt>Erreurs</dt>
                  <dd>{syncStatus.errors}</dd>
                </div>
              </dl>
            )}
            <div class="actions">
              <button type="button" onClick={reloadFrame}>
                Réessayer
              </button>
              <button type="button" class="secondary" onClick={() => openPanel("drive")}>
                Diagnostic Drive
              </button>
              <button type="button" class="secondary" onClick={openInBrowser}>
                Ouvrir dans le navigateur
              </button>
            </div>
          </section>
        </div>
      )}
      {errorText && (
        <div class="pwa-root-error" role="alert">
          {errorText}
        </div>
      )}
      {panelOpen && (
        <>
          <div class="pwa-panel-backdrop" onClick={closePanel} />
          <aside class="pwa-panel" role="dialog" aria-label={panelLabel}>
            <header class="pwa-panel-header">
              <h2>{panelLabel}</h2>
              <button type="button" class="pwa-panel-close" aria-label="Fermer le panneau" onClick={closePanel}>
                ✕
              </button>
            </header>
            <div class="pwa-panel-body">
              {activeApp === "preferences" ? (
                <PreferencesPanel />
              ) : activeApp === "notifications" ? (
                <NotificationCenter />
              ) : (
                <DriveModule />
              )}
            </div>
          </aside>
        </>
      )}
      {updateStatus && <UpdateBanner status={updateStatus} onClose={() => setUpdateStatus(null)} />}
    </div>
  );
}
