// The page's only door to native code: the object the program injects into the top frame of its
// own local page. A framed document, a remote page or the page opened in an ordinary browser has
// no such object. BRIDGE.md beside package.json describes the same contract for the native side.

/** Stops delivering an event to the handler it was returned for. Calling it twice is harmless. */
export type Unlisten = () => void;

export interface NorvaneBridge {
  /**
   * Calls a native operation: one of the program's own commands (lower_snake_case) or a shell
   * operation ("plugin:NAME|OP"). `args` is one JSON object (camelCase keys; `{}` when the call
   * takes none). Resolves with the JSON reply (null for a command that answers nothing); rejects
   * with the failure text itself, a string.
   */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Subscribes `handler` to a named event sent by the program ("norvane://…"); the handler gets
   * the event's JSON payload (null when it has none). Judged as the shell operation
   * "plugin:event|listen": it rejects with the refusal text where that is not granted.
   */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
}

declare global {
  interface Window {
    __NORVANE__?: NorvaneBridge;
  }
}

/** The bridge object when the page runs inside the program, else undefined. */
export function shellBridge(): NorvaneBridge | undefined {
  const w = (globalThis as { window?: Window }).window;
  const bridge = w?.__NORVANE__;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

/** The failure of a call made while the page runs outside the program (no bridge). */
export const NO_BRIDGE_TEXT = "native bridge unavailable: the page is not running inside Norvane Desktop";

/** True when the page runs inside the program's window. Asked again at every call: never cached. */
export function isDesktopShell(): boolean {
  return shellBridge() !== undefined;
}

/**
 * The shell operations this page calls, and nothing else: the program grants exactly these to
 * its window "main" (BRIDGE.md lists the same names). Keep both in step.
 */
export const SHELL_OPS = {
  eventListen: "plugin:event|listen",
  eventUnlisten: "plugin:event|unlisten",
  appVersion: "plugin:app|version",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  processRestart: "plugin:process|restart",
  autostartEnable: "plugin:autostart|enable",
  autostartDisable: "plugin:autostart|disable",
  autostartIsEnabled: "plugin:autostart|is_enabled",
  notificationIsPermissionGranted: "plugin:notification|is_permission_granted",
  notificationRequestPermission: "plugin:notification|request_permission",
  openerOpenUrl: "plugin:opener|open_url",
  dialogOpen: "plugin:dialog|open",
} as const;

export type ShellOp = (typeof SHELL_OPS)[keyof typeof SHELL_OPS];
