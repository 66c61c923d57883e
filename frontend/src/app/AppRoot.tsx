import { useEffect } from "preact/hooks";
import { PwaRoot } from "./PwaRoot";
import { loadStartState } from "./startup";

export function AppRoot() {
  useEffect(() => {
    void loadStartState();
  }, []);
  return <PwaRoot />;
}
