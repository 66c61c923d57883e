// The page's service functions behind the notification centre and the preferences panel. Inside
// the program each calls its command (and, for start at login and the notification permission, the
// shell operation); outside it the page's own copies answer (see fallback.ts).

import { isDesktopShell, SHELL_OPS, type Unlisten } from "../bridge";
import { failureText, invokeCommand } from "../commands";
import { subscribeInOrder } from "../shell/events";
import { createServiceFallback, type ServiceClock } from "./fallback";
import type { AppPreferences, NotificationList, NotificationRecord } from "./types";

let fallback = createServiceFallback();

/** Starts the page's copies afresh, as a page reload does (tests pin the clock and randomness). */
export function resetServiceFallback(clock?: ServiceClock, random?: () => number): void {
  fallback = createServiceFallback(clock, random);
}

export function loadPreferences(): Promise<AppPreferences> {
  return isDesktopShell() ? invokeCommand("get_preferences") : fallback.loadPreferences();
}

/**
 * The preferences were stored, but switching start at login failed: `stored` is what the program
 * now holds, so the panel shows it with the failure instead of values the program no longer has.
 */
export class StartAtLoginFailure extends Error {
  constructor(
    readonly stored: AppPreferences,
    message: string,
  ) {
    super(message);
    this.name = "StartAtLoginFailure";
  }
}

/**
 * Stores `p` and answers the preferences as the program kept them, then brings the autostart entry
 * in line with the stored `launch_at_login` whenever the entry's real state differs. The entry is
 * asked each time rather than compared with what the panel showed: saves overlap, and a refused
 * one puts back values the program may no longer hold, so only the entry itself can say whether
 * it still has to be switched.
 */
export async function applyPreferences(p: AppPreferences): Promise<AppPreferences> {
  if (!isDesktopShell()) return fallback.applyPreferences(p);
  const stored = await invokeCommand<AppPreferences>("set_preferences", { preferences: p });
  try {
    const enabled = await invokeCommand<unknown>(SHELL_OPS.autostartIsEnabled);
    if (enabled !== stored.launch_at_login) {
      await invokeCommand(stored.launch_at_login ? SHELL_OPS.autostartEnable : SHELL_OPS.autostartDisable);
    }
  } catch (failure) {
    throw new StartAtLoginFailure(stored, failureText(failure));
  }
  return stored;
}

/** Asks for the permission to show notifications when not granted yet; never fails. */
async function notificationPermissionStep(): Promise<void> {
  try {
    const granted = await invokeCommand(SHELL_OPS.notificationIsPermissionGranted);
    if (granted !== true) await invokeCommand(SHELL_OPS.notificationRequestPermission);
  } catch {
    // Module windows are not granted the notification operations: `notify` itself still works.
  }
}

/** Raises a notification: the in-app list, and the screen when the preferences allow it. */
export async function desktopNotify(module: string, title: string, body = ""): Promise<NotificationRecord> {
  if (!isDesktopShell()) return fallback.notify(module, title, body);
  await notificationPermissionStep();
  return invokeCommand<NotificationRecord>("notify", { request: { module, title, body } });
}

export function listNotifications(): Promise<NotificationList> {
  return isDesktopShell() ? invokeCommand("list_notifications") : fallback.list();
}

/** Marks one notification read, or every one when no id is given; answers how many changed. */
export function markNotificationsRead(id?: string): Promise<number> {
  return isDesktopShell() ? invokeCommand("mark_notifications_read", { id: id ?? null }) : fallback.markRead(id ?? null);
}

export function clearNotifications(): Promise<void> {
  return isDesktopShell() ? invokeCommand("clear_notifications") : fallback.clear();
}

/** Calls `handler` on each "norvane://notification"; answers the function that unsubscribes. */
export function onNotification(handler: (record: unknown) => void): Unlisten {
  if (!isDesktopShell()) return () => {};
  return subscribeInOrder([["norvane://notification", handler]], (event, failure) =>
    console.warn(`[Norvane Desktop] abonnement à ${event} impossible`, failure),
  );
}

export * from "./types";
export * from "./schedule";
export * from "./labels";
export { defaultPreferences, isNativeDeliveryAllowed, PAGE_NOTIFICATION_LIMIT } from "./fallback";
