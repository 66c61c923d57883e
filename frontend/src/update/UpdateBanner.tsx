import { useEffect, useRef } from "preact/hooks";
import type { UpdateBannerProps, UpdateStage } from "./seam";
import "./banner.css";

/** How long a finished status stays before the banner hides itself; other stages stay. */
export const BANNER_HIDE_MS: Partial<Record<UpdateStage, number>> = { completed: 20_000, "up-to-date": 8_000 };

const icons: Partial<Record<UpdateStage, string>> = { completed: "✓", error: "!" };
const headings: Partial<Record<UpdateStage, string>> = {
  completed: "Mise à jour terminée",
  restarting: "Mise à jour installée",
};
const tones: Partial<Record<UpdateStage, string>> = { completed: "green", error: "red", restarting: "violet" };

/** The update status at the top of the window, above the side panel. */
export function UpdateBanner({ status, onClose }: UpdateBannerProps) {
  const close = useRef(onClose);
  close.current = onClose;

  // Every new status cancels the previous one's hide.
  useEffect(() => {
    const delay = BANNER_HIDE_MS[status.stage];
    if (delay === undefined) return;
    const timer = setTimeout(() => close.current(), delay);
    return () => clearTimeout(timer);
  }, [status]);

  const percent = status.stage === "downloading" && typeof status.percent === "number" ? status.percent : null;
  return (
    <div
      class={`update-banner update-banner-${tones[status.stage] ?? "blue"}`}
      role={status.stage === "error" ? "alert" : "status"}
    >
      <span class="update-banner-icon" aria-hidden="true">
        {icons[status.stage] ?? "↻"}
      </span>
      <div class="update-banner-body">
        <strong>{headings[status.stage] ?? "Norvane Desktop"}</strong>
        <p>{status.message}</p>
        {percent !== null && (
          <progress class="update-banner-progress" max={100} value={percent} aria-label="Progression de la mise à jour" />
        )}
      </div>
      <button type="button" class="update-banner-close" aria-label="Masquer l’état de mise à jour" onClick={() => onClose()}>
        ×
      </button>
    </div>
  );
}
