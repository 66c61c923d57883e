// Small text helpers of the Drive screens: sizes, file names, log times and the pull's percent.

const BYTE_UNITS = ["o", "Ko", "Mo", "Go", "To"] as const;

/**
 * A byte count as the screens show it: "0 o" for nothing (or a value that is not a count),
 * whole bytes under 1 Ko, else one decimal with a point. The unit is chosen before the decimal is
 * rounded, so 1048575 reads "1024.0 Ko", and To is the largest unit.
 */
export function formatBytes(bytes: unknown): string {
  const n = typeof bytes === "number" ? bytes : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "0 o";
  const index = Math.min(BYTE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = n / 1024 ** index;
  return `${value.toFixed(index === 0 ? 0 : 1)} ${BYTE_UNITS[index]}`;
}

/** The last named segment of an index path ("a/b/c.txt" → "c.txt"), or the path itself. */
export function fileNameOf(localPath: string): string {
  const segments = localPath.split("/").filter((segment) => segment !== "");
  return segments.length > 0 ? segments[segments.length - 1] : localPath;
}

const LOG_TIME_FORMAT = new Intl.DateTimeFormat("fr-FR", { dateStyle: "short", timeStyle: "medium" });

/** A log entry's Unix seconds in local time, as the French locale writes it; "—" for none. */
export function formatLogTime(ts: unknown): string {
  if (typeof ts !== "number" || !Number.isFinite(ts) || ts <= 0) return "—";
  return LOG_TIME_FORMAT.format(new Date(ts * 1000));
}

/** The share of files a pull has handled, as a whole percent (halves up, at most 100); null without a total. */
export function pullPercent(progress: { total_files: number; processed_files: number } | null): number | null {
  if (!progress || !(progress.total_files > 0)) return null;
  return Math.min(100, Math.round((progress.processed_files * 100) / progress.total_files));
}
