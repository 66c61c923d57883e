import { vi } from "vitest";
import type { NorvaneBridge, Unlisten } from "../src/bridge";

export interface FakeShell {
  calls: Array<[cmd: string, args: Record<string, unknown> | undefined]>;
  listened: string[];
  unlistened: string[];
}

/**
 * Puts a bridge object on a stand-in `window`, as the program does for its own page. `reply`
 * answers each invoke (a thrown value becomes the rejection, as the program rejects with the
 * failure text); `listen` may refuse an event by throwing.
 */
export function installFakeShell(
  reply: (cmd: string, args?: Record<string, unknown>) => unknown = () => null,
  listen: (event: string) => Promise<void> | void = () => {},
  extraWindow: Record<string, unknown> = {},
): FakeShell {
  const shell: FakeShell = { calls: [], listened: [], unlistened: [] };
  const bridge: NorvaneBridge = {
    invoke: async (cmd, args) => {
      shell.calls.push([cmd, args]);
      return reply(cmd, args);
    },
    listen: async (event): Promise<Unlisten> => {
      await listen(event);
      shell.listened.push(event);
      return () => shell.unlistened.push(event);
    },
  };
  vi.stubGlobal("window", { __NORVANE__: bridge, ...extraWindow });
  return shell;
}

/** A page opened in an ordinary browser: a window without the bridge. */
export function installBrowserWindow(extraWindow: Record<string, unknown> = {}): void {
  vi.stubGlobal("window", { ...extraWindow });
}
