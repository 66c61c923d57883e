// The do-not-disturb rule and the time texts of its schedule. The rule is the program's own, so the
// page and the program agree on whether a notification may show.

import type { DoNotDisturb } from "./types";

const LAST_MINUTE = 23 * 60 + 59;

/** Local hours times 60 plus local minutes. */
export function currentMinuteOfDay(now: Date = new Date()): number {
  return now.getHours() * 60 + now.getMinutes();
}

export function isDoNotDisturbActive(dnd: DoNotDisturb, minute: number): boolean {
  if (dnd.enabled) return true;
  if (!dnd.schedule_enabled || dnd.start_minutes === dnd.end_minutes) return false;
  if (dnd.start_minutes < dnd.end_minutes) return minute >= dnd.start_minutes && minute < dnd.end_minutes;
  // The quiet range runs over midnight.
  return minute >= dnd.start_minutes || minute < dnd.end_minutes;
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** 425 -> "07:05"; rounded and kept within the day. */
export function minutesToTimeText(minutes: number): string {
  const m = Math.min(LAST_MINUTE, Math.max(0, Math.round(Number.isFinite(minutes) ? minutes : 0)));
  return `${twoDigits(Math.floor(m / 60))}:${twoDigits(m % 60)}`;
}

/** "7:05" -> 425; hours kept within 0-23 and minutes within 0-59; any other text gives 0. */
export function timeTextToMinutes(text: string): number {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!match) return 0;
  const hours = Math.min(23, Number(match[1]));
  const minutes = Math.min(59, Number(match[2]));
  return hours * 60 + minutes;
}
