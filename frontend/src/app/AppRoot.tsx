import { useEffect } from "preact/hooks";
import { isModuleWindow } from "./frame";
import { PwaRoot } from "./PwaRoot";
import { loadStartState, startUpdateSteps } from "./startup";

export function AppRoot() {
  useEffect(() => {
    void loadStartState();
    // Module windows share the main window's storage but may not use the updater: their checks
    // would only fail, and a failing check clears the main window's pending update.
    if (isModuleWindow(window.location.search)) return;
    return startUpdateSteps();
  }, []);
  return <PwaRoot />;
}
