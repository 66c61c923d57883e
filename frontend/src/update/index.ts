// The update module as the page shell and the preferences panel reach it (through seam.tsx).
import { checkForUpdate, checkUpdateCompletion, onUpdateStatus, readUpdateHistory } from "./flow";
import type { UpdateFlow } from "./seam";
import { UpdateBanner } from "./UpdateBanner";

export const updateFlow: UpdateFlow = {
  checkForUpdate,
  checkUpdateCompletion,
  readUpdateHistory,
  onUpdateStatus,
  UpdateBanner,
};
