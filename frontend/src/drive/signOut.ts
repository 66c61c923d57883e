// Sign-out as the settings screen and the preferences panel start it.

import { appStore } from "../app/store";
import { failureText, logout } from "../commands";
import { leaveSessionNotice } from "./sessionNotice";

/**
 * How `logout` fails once the token has already left the program's memory: the keyring entry or
 * "session.json" could not be removed. The program is signed out (nothing syncs any more), so the
 * page must not go on looking signed in; the text tells the user what may remain on the disk.
 */
const INCOMPLETE_SIGN_OUT = "Déconnexion incomplète";

export function isIncompleteSignOutText(text: string): boolean {
  return text.startsWith(INCOMPLETE_SIGN_OUT);
}

/**
 * Signs out and, once the program's session is gone, resets the store, so the Drive panel shows
 * the sign-in screen (carrying the incomplete sign-out text when there is one). Rejects with the
 * failure text when the session is still there (for instance a poisoned lock); nothing changes then.
 */
export async function signOutAndReset(): Promise<void> {
  try {
    await logout();
  } catch (failure) {
    const text = failureText(failure);
    if (!isIncompleteSignOutText(text)) throw text;
    leaveSessionNotice(text);
  }
  appStore.getState().reset();
}
