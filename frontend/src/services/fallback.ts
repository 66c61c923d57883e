// The preferences and notifications of a page opened outside the program: copies held in the
// page, so the panels can be shown and used in an ordinary browser. Lost when the page reloads.

import { currentMinuteOfDay, isDoNotDisturbActive } from "./schedule";
import type { AppPreferences, NotificationList, NotificationRecord, SwitchModule } from "./types";

export const PAGE_NOTIFICATION_LIMIT = 200;

/** What a page outside the program starts with (the program's own defaults, no pause field). */
export const defaultPreferences: Readonly<AppPreferences> = Object.freeze({
  notifications: Object.freeze({ vorta: true, mail: true, todo: true, drive: true }),
  do_not_disturb: Object.freeze({ enabled: false, schedule_enabled: false, start_minutes: 1320, end_minutes: 480 }),
  launch_at_login: false,
  poll_interval_secs: 60,
}) as AppPreferences;

export const copyPreferences = (p: AppPreferences): AppPreferences => structuredClone(p);

const SWITCH_MODULES: readonly string[] = ["vorta", "mail", "todo", "drive"];

/** Whether a notification made in the page would have shown on screen. */
export function isNativeDeliveryAllowed(preferences: AppPreferences, module: string, minute: number): boolean {
  const switchedOn =
    module === "system" ||
    (SWITCH_MODULES.includes(module) && preferences.notifications[module as SwitchModule] === true);
  return switchedOn && !isDoNotDisturbActive(preferences.do_not_disturb, minute);
}

export interface ServiceClock {
  nowMs(): number;
  /** The local minute of the day at the current time. */
  minute(): number;
}

const pageClock: ServiceClock = {
  nowMs: () => Date.now(),
  minute: () => currentMinuteOfDay(),
};

export function createServiceFallback(clock: ServiceClock = pageClock, random: () => number = Math.random) {
  let preferences = copyPreferences(defaultPreferences);
  let list: NotificationRecord[] = [];

  const mockId = () => {
    let suffix = "";
    while (suffix.length < 6) suffix += Math.floor(random() * 36).toString(36);
    return `mock-${clock.nowMs()}-${suffix}`;
  };

  return {
    async loadPreferences(): Promise<AppPreferences> {
      return copyPreferences(preferences);
    },
    async applyPreferences(p: AppPreferences): Promise<AppPreferences> {
      preferences = copyPreferences(p);
      return copyPreferences(preferences);
    },
    async notify(module: string, title: string, body: string): Promise<NotificationRecord> {
      const record: NotificationRecord = {
        id: mockId(),
        module,
        title,
        body,
        created_at: Math.floor(clock.nowMs() / 1000),
        read: false,
        delivered_natively: isNativeDeliveryAllowed(preferences, module, clock.minute()),
      };
      list.unshift(record);
      if (list.length > PAGE_NOTIFICATION_LIMIT) list.length = PAGE_NOTIFICATION_LIMIT;
      return { ...record };
    },
    async list(): Promise<NotificationList> {
      return {
        items: list.map((record) => ({ ...record })),
        unread_count: list.filter((record) => !record.read).length,
        do_not_disturb_active: isDoNotDisturbActive(preferences.do_not_disturb, clock.minute()),
      };
    },
    async markRead(id: string | null): Promise<number> {
      let marked = 0;
      for (const record of list) {
        if (!record.read && (id === null || record.id === id)) {
          record.read = true;
          marked += 1;
        }
      }
      return marked;
    },
    async clear(): Promise<void> {
      list = [];
    },
  };
}

export type ServiceFallback = ReturnType<typeof createServiceFallback>;
