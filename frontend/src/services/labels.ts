// How a notification's module and time read in the notification centre.

export const moduleLabels: Readonly<Record<string, string>> = Object.freeze({
  vorta: "Vorta",
  mail: "Mail",
  todo: "Todo",
  drive: "Drive",
  system: "Système",
});

export const notificationIcons: Readonly<Record<string, string>> = Object.freeze({
  vorta: "💬",
  mail: "✉️",
  todo: "✅",
  drive: "📁",
  system: "🖥️",
});

const own = (table: Readonly<Record<string, string>>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

/** The module's label, or the module text itself for a module the page does not know. */
export function notificationModuleLabel(module: string): string {
  return own(moduleLabels, module) ?? module;
}

export function notificationIcon(module: string): string {
  return own(notificationIcons, module) ?? "🔔";
}

const sameLocalDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "14:05" for today, "13/03/2025 14:05" for another day (local zone, French forms). */
export function notificationTimeText(createdAt: number, now: Date = new Date()): string {
  const when = new Date(createdAt * 1000);
  const time = when.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit" });
  return sameLocalDay(when, now) ? time : `${when.toLocaleDateString("fr-FR")} ${time}`;
}

/** A completed update's time, local date and time in the French form. */
export function localDateTimeText(iso: string): string {
  return new Date(iso).toLocaleString("fr-FR");
}
