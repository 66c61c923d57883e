import type { DriveSpace } from "./types";

/** Only spaces whose policy is "allowed" are ever copied to this computer. */
export function isSyncAllowed(space: Pick<DriveSpace, "sync_policy">): boolean {
  return space.sync_policy === "allowed";
}
