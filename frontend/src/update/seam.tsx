// Where the page meets the update flow. The page shell (start-up steps, banner) and the
// preferences panel (update check, installed version, last update) call these names; the update
// module plugs its implementation in with `registerUpdateFlow` at page start. Until it does, every
// function answers as the page does outside the installed program ("unavailable", no version, no
// completed update) and says once in the console that no update flow is plugged in.

import type { ComponentType } from "preact";
import { isDesktopShell } from "../bridge";

export type UpdateStage = "checking" | "available" | "downloading" | "restarting" | "completed" | "up-to-date" | "error";

/** What the update banner shows; the detail of the page event "norvane://update-status". */
export interface UpdateStatus {
  stage: UpdateStage;
  version?: string;
  percent?: number | null;
  message: string;
  completedAt?: string;
}

export interface UpdateCheckOptions {
  silent?: boolean;
}

export interface UpdateCheckResult {
  status: "unavailable" | "up-to-date" | "available" | "installed" | "error";
  version?: string;
  message?: string;
}

export interface CompletedUpdate {
  version: string;
  completedAt: string;
}

export interface UpdateHistory {
  currentVersion: string | null;
  lastCompleted: CompletedUpdate | null;
}

export interface UpdateBannerProps {
  status: UpdateStatus;
  /** Hides the banner (its close button, or its own hide timer). */
  onClose: () => void;
}

export interface UpdateFlow {
  /** Never rejects: every failure becomes the result "error". */
  checkForUpdate(options?: UpdateCheckOptions): Promise<UpdateCheckResult>;
  /** The "completed" status when this start completes an update, else null. */
  checkUpdateCompletion(): Promise<UpdateStatus | null>;
  readUpdateHistory(): Promise<UpdateHistory>;
  /** Subscribes to the published statuses; answers the function that unsubscribes. */
  onUpdateStatus(handler: (status: UpdateStatus) => void): () => void;
  UpdateBanner: ComponentType<UpdateBannerProps>;
}

let warned = false;
function warnNotPlugged(): void {
  // Outside the program the answers below are the right ones; inside it they mean a build whose
  // update module was left out, which must not pass unnoticed.
  if (warned || !isDesktopShell()) return;
  warned = true;
  console.warn("[Norvane Desktop] aucun module de mise à jour branché : recherche indisponible");
}

const notPlugged: UpdateFlow = {
  async checkForUpdate() {
    warnNotPlugged();
    return { status: "unavailable" };
  },
  async checkUpdateCompletion() {
    warnNotPlugged();
    return null;
  },
  async readUpdateHistory() {
    return { currentVersion: null, lastCompleted: null };
  },
  onUpdateStatus() {
    return () => {};
  },
  UpdateBanner: () => null,
};

let flow: UpdateFlow = notPlugged;

/** Plugs the update module in; called once when the page starts (tests may call it again). */
export function registerUpdateFlow(implementation: UpdateFlow): void {
  flow = implementation;
}

export const checkForUpdate = (options?: UpdateCheckOptions): Promise<UpdateCheckResult> => flow.checkForUpdate(options);
export const checkUpdateCompletion = (): Promise<UpdateStatus | null> => flow.checkUpdateCompletion();
export const readUpdateHistory = (): Promise<UpdateHistory> => flow.readUpdateHistory();
export const onUpdateStatus = (handler: (status: UpdateStatus) => void): (() => void) => flow.onUpdateStatus(handler);

/**
 * The registered banner (nothing until an update module is plugged in). The page shell shows it
 * while a status is set, as the last layer of the window: its own style must put it above the
 * side panel (z-index above 50).
 */
export function UpdateBanner(props: UpdateBannerProps) {
  const Banner = flow.UpdateBanner;
  return <Banner {...props} />;
}
