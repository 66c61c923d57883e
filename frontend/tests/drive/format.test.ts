import { describe, expect, it } from "vitest";
import { fileNameOf, formatBytes, formatLogTime, pullPercent } from "../../src/drive/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 o"],
    [-5, "0 o"],
    [undefined, "0 o"],
    [Number.NaN, "0 o"],
    [Number.POSITIVE_INFINITY, "0 o"],
    ["2048", "0 o"],
    [0.4, "0 o"],
    [1, "1 o"],
    [1023, "1023 o"],
    [1024, "1.0 Ko"],
    [1536, "1.5 Ko"],
    [1048575, "1024.0 Ko"],
    [1048576, "1.0 Mo"],
    [5 * 1024 ** 3, "5.0 Go"],
    [2 ** 40 - 1, "1024.0 Go"],
    [2 ** 40, "1.0 To"],
    [2 ** 50, "1024.0 To"],
  ])("%s bytes read %j", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("fileNameOf", () => {
  it.each([
    ["a/b/c.txt", "c.txt"],
    ["kvt-general/Rapports/", "Rapports"],
    ["seul.pdf", "seul.pdf"],
    ["a//b.txt", "b.txt"],
    ["/", "/"],
    ["", ""],
  ])("%j → %j", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe("formatLogTime", () => {
  it.each([0, -1, Number.NaN, null, undefined])("%s has no date", (ts) => {
    expect(formatLogTime(ts)).toBe("—");
  });

  it("writes a short French date and a 24-hour time with seconds, without hard spaces", () => {
    const ts = Date.UTC(2024, 11, 14, 21, 5, 9) / 1000;
    const local = new Date(ts * 1000);
    const pad = (n: number) => String(n).padStart(2, "0");
    const text = formatLogTime(ts);
    expect(text).toContain(`${pad(local.getDate())}/${pad(local.getMonth() + 1)}/${local.getFullYear()}`);
    expect(text).toContain(`${pad(local.getHours())}:${pad(local.getMinutes())}:${pad(local.getSeconds())}`);
    expect(text).not.toMatch(/[\u00a0\u202f]/);
  });
});

describe("pullPercent", () => {
  it.each([
    [null, null],
    [{ total_files: 0, processed_files: 0 }, null],
    [{ total_files: 3, processed_files: 1 }, 33],
    [{ total_files: 3, processed_files: 2 }, 67],
    [{ total_files: 8, processed_files: 1 }, 13],
    [{ total_files: 2, processed_files: 5 }, 100],
  ])("%j gives %s", (progress, percent) => {
    expect(pullPercent(progress)).toBe(percent);
  });
});
