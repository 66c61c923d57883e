// The spaces screen's work apart from its view: the load with its time-out and fallback, the
// preselection, and the save that the synchronise button makes.

import {
  failureText,
  getConfig,
  isSessionExpiredText,
  isSyncAllowed,
  listSpacesReal,
  runPullSync,
  sampleSpaces,
  selectSpaces,
  type DriveSpace,
} from "../commands";
import { appStore } from "../app/store";
import { leaveSessionNotice } from "./sessionNotice";

export const SPACES_TIMEOUT_MS = 15000;
export const SPACES_TIMEOUT_TEXT = "Chargement des espaces trop long. Vérifiez la connexion puis réessayez.";
export const SESSION_EXPIRED_NOTICE = "Session expirée : reconnectez-vous à Norvane Drive.";

/**
 * Races `promise` against a timer of `ms`; when the timer wins the result fails with `text`. The
 * timer is cleared as soon as the race settles; the raced call itself goes on, and its late
 * answer is ignored.
 */
export function withTimeout<T>(promise: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms);
    promise.then(
      (answer) => {
        clearTimeout(timer);
        resolve(answer);
      },
      (failure) => {
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}

export interface Preselection {
  /** The ids to tick, in list order, or null to leave the selection as it is. */
  ids: string[] | null;
  /** True when this selection must be saved at once (nothing was saved yet). */
  save: boolean;
}

/**
 * What a load ticks. A saved selection is never widened: it is kept as far as the list still
 * allows it. Only when nothing was saved yet are all allowed spaces ticked, and saved, so the
 * first synchronisation has a selection. A list without any allowed space changes nothing.
 */
export function preselection(spaces: readonly DriveSpace[], saved: readonly string[]): Preselection {
  const allowed = spaces.filter(isSyncAllowed).map((space) => space.id);
  if (allowed.length === 0) return { ids: null, save: false };
  if (saved.length === 0) return { ids: allowed, save: true };
  return { ids: allowed.filter((id) => saved.includes(id)), save: false };
}

/** How many ticked ids name an allowed space of the list shown. */
export function selectedAllowedCount(spaces: readonly DriveSpace[], selected: readonly string[]): number {
  const allowed = new Set(spaces.filter(isSyncAllowed).map((space) => space.id));
  return selected.filter((id) => allowed.has(id)).length;
}

// Raised by every save the user asks for: a load that began before such a save must not then put
// its own preselection over the user's choice.
let userSaves = 0;

export type SpacesLoadResult = { kind: "loaded" } | { kind: "expired" } | { kind: "failed"; text: string };

/**
 * Loads the spaces into the store and preselects them. Store writes happen even when the screen
 * has been left meanwhile; the result only feeds the screen's own flags.
 */
export async function loadSpaces(timeoutMs: number = SPACES_TIMEOUT_MS): Promise<SpacesLoadResult> {
  const savesAtStart = userSaves;
  const store = appStore.getState();
  try {
    const spaces = await withTimeout(listSpacesReal(), timeoutMs, SPACES_TIMEOUT_TEXT);
    store.setSpaces(spaces);
    // The selection in force, read after the list so that a save made meanwhile is seen.
    const saved = (await getConfig()).selected_space_ids;
    if (userSaves === savesAtStart) {
      const chosen = preselection(spaces, saved);
      if (chosen.ids !== null) appStore.getState().setSelectedSpaceIds(chosen.ids);
      if (chosen.save && chosen.ids !== null) await selectSpaces(chosen.ids);
    }
    return { kind: "loaded" };
  } catch (failure) {
    const text = failureText(failure);
    if (isSessionExpiredText(text)) {
      leaveSessionNotice(SESSION_EXPIRED_NOTICE);
      appStore.getState().reset();
      return { kind: "expired" };
    }
    appStore.getState().setSpaces(sampleSpaces.map((space) => ({ ...space })));
    return { kind: "failed", text };
  }
}

/**
 * Saves the whole ticked selection (the program keeps only the listed spaces it allows), then
 * starts a pull without waiting for it and shows the status screen, which follows the cycle. A
 * refused start only reaches the console.
 */
export async function saveSelectionAndPull(ids: readonly string[], log: Pick<Console, "warn"> = console): Promise<void> {
  userSaves += 1;
  await selectSpaces([...ids]);
  // Signed out meanwhile (the store went back to sign-in): nothing more to start.
  if (appStore.getState().screen !== "spaces") return;
  runPullSync().catch((failure) => log.warn("[Norvane Drive] run_pull_sync refusé", failureText(failure)));
  appStore.getState().setScreen("status");
}
