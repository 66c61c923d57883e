// The Drive side of the panel: one screen at a time, named by the store's `screen`. A screen's
// own state lives only while it is shown; the store carries what outlives it.

import type { ComponentType } from "preact";
import { FilesScreen } from "../drive/FilesScreen";
import { FolderScreen } from "../drive/FolderScreen";
import { LoginScreen } from "../drive/LoginScreen";
import { SettingsScreen } from "../drive/SettingsScreen";
import { SpacesScreen } from "../drive/SpacesScreen";
import { StatusScreen } from "../drive/StatusScreen";
import "../drive/drive.css";
import { useAppStore, type DriveScreen } from "./store";

const SCREENS: Readonly<Record<DriveScreen, ComponentType>> = {
  login: LoginScreen,
  folder: FolderScreen,
  spaces: SpacesScreen,
  status: StatusScreen,
  files: FilesScreen,
  settings: SettingsScreen,
};

export function DriveModule() {
  const screen = useAppStore((s) => s.screen);
  const Screen = Object.hasOwn(SCREENS, screen) ? SCREENS[screen] : null;
  return <div class="module module-drive">{Screen && <Screen key={screen} />}</div>;
}
