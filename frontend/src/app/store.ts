// The page-wide application store: a few fields, named actions, and a hook that redraws a
// component when the store changes.

import { useEffect, useReducer } from "preact/hooks";
import type { ClientConfig, DriveSpace, SessionInfo } from "../commands/types";

export type PanelRoute = "drive" | "preferences" | "notifications";
export type DriveScreen = "login" | "folder" | "spaces" | "status" | "files" | "settings";

export interface AppFields {
  activeApp: PanelRoute;
  screen: DriveScreen;
  panelOpen: boolean;
  session: SessionInfo | null;
  config: ClientConfig | null;
  spaces: DriveSpace[];
  selectedSpaceIds: string[];
}

export interface AppActions {
  setActiveApp(route: PanelRoute): void;
  setPanelOpen(open: boolean): void;
  setScreen(screen: DriveScreen): void;
  setSession(session: SessionInfo | null): void;
  setConfig(config: ClientConfig): void;
  setSpaces(spaces: DriveSpace[]): void;
  toggleSpace(id: string): void;
  setSelectedSpaceIds(ids: string[]): void;
  reset(): void;
}

export type AppStore = AppFields & AppActions;

const initialFields = (): AppFields => ({
  activeApp: "drive",
  screen: "login",
  panelOpen: false,
  session: null,
  config: null,
  spaces: [],
  selectedSpaceIds: [],
});

type Listener = () => void;

function createAppStore() {
  const listeners = new Set<Listener>();
  let state: AppStore;

  // Each action replaces only the fields it names.
  const set = (patch: Partial<AppFields>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };

  const actions: AppActions = {
    setActiveApp: (activeApp) => set({ activeApp }),
    setPanelOpen: (panelOpen) => set({ panelOpen }),
    setScreen: (screen) => set({ screen }),
    setSession: (session) => set({ session }),
    setConfig: (config) => set({ config, selectedSpaceIds: [...config.selected_space_ids] }),
    setSpaces: (spaces) => set({ spaces }),
    toggleSpace: (id) => {
      const ids = state.selectedSpaceIds;
      set({ selectedSpaceIds: ids.includes(id) ? ids.filter((other) => other !== id) : [...ids, id] });
    },
    setSelectedSpaceIds: (selectedSpaceIds) => set({ selectedSpaceIds }),
    // The panel and the loaded configuration survive a sign-out.
    reset: () => set({ screen: "login", session: null, spaces: [], selectedSpaceIds: [] }),
  };

  state = { ...initialFields(), ...actions };

  return {
    getState: (): AppStore => state,
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    /** Back to the state of a freshly loaded page (tests). */
    resetAll(): void {
      set(initialFields());
    },
  };
}

export const appStore = createAppStore();

/** Reads from the store and redraws the calling component whenever the store changes. */
export function useAppStore<T>(select: (store: AppStore) => T): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => appStore.subscribe(() => redraw(undefined)), []);
  return select(appStore.getState());
}
