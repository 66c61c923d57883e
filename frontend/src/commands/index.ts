// The page's single road to the program's commands.
export { isDesktopShell } from "../bridge";
export { invokeCommand, failureText, isSessionExpiredText } from "./invoke";
export { isSyncAllowed } from "./spaces";
export { sampleSpaces } from "./fallback";
export { pickSyncFolder } from "./folder";
export * from "./drive";
export type * from "./types";
