import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { isDesktopShell } from "../bridge";
import { failureText, resetPwaSession } from "../commands";
import { subscribeInOrder } from "../shell/events";
import { DriveModule } from "./DriveModule";
import { framedPath, originOf, webAppUrl } from "./frame";
import { findModule } from "./modules";
import { appStore, useAppStore, type PanelRoute } from "./store";

const FRAME_PERMISSIONS = "clipboard-read; clipboard-write; camera; microphone; fullscreen; autoplay";

export function panelRouteOf(payload: unknown): PanelRoute | null {
  return payload === "drive" || payload === "preferences" || payload === "notifications" ? payload : null;
}

function openPanel(route: PanelRoute): void {
  const store = appStore.getState();
  store.setActiveApp(route);
  store.setPanelOpen(true);
}

/** The whole window: the framed web application, and the side panel over it. */
export function PwaRoot() {
  const frameUrl = useMemo(() => webAppUrl(framedPath(window.location.search)), []);
  const framedOrigin = useMemo(() => originOf(frameUrl), [frameUrl]);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const [frameKey, setFrameKey] = useState(0);
  const [errorText, setErrorText] = useState<string | null>(null);
  const panelOpen = useAppStore((s) => s.panelOpen);
  const activeApp = useAppStore((s) => s.activeApp);

  useEffect(() => {
    if (!isDesktopShell()) return;
    return subscribeInOrder(
      [
        ["norvane://navigate", (payload) => {
          const route = panelRouteOf(payload);
          if (route) openPanel(route);
        }],
        ["norvane://reload", () => {
          setErrorText(null);
          setFrameKey((key) => key + 1);
        }],
        ["norvane://open-quillo", () => {
          frameRef.current?.contentWindow?.postMessage({ type: "norvane-desktop-open-quillo" }, framedOrigin);
        }],
        ["norvane://reset-pwa-session-requested", () => {
          resetPwaSession().catch((failure) => setErrorText(failureText(failure)));
        }],
      ],
      (event, failure) => console.warn(`[Norvane Desktop] abonnement à ${event} impossible`, failure),
    );
  }, [framedOrigin]);

  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") appStore.getState().setPanelOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [panelOpen]);

  const closePanel = () => appStore.getState().setPanelOpen(false);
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
      />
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
            <div class="pwa-panel-body">{activeApp === "drive" ? <DriveModule /> : null}</div>
          </aside>
        </>
      )}
    </div>
  );
}
