import { describe, expect, it } from "vitest";
import {
  durationText,
  formatBytes,
  formatCount,
  formatLocalDateTime,
  formatWibDateTime,
  lastSyncSentence,
  relativeCommitAge,
  relativeSyncTime,
} from "./format";

const NOW = 1_700_000_000;

describe("relative times", () => {
  it.each([
    [null, "belum pernah", null],
    [NOW - 5, "baru saja", "baru saja"],
    [NOW - 9.9, "baru saja", "baru saja"],
    [NOW - 10, "10 detik lalu", "baru saja"],
    [NOW - 59, "59 detik lalu", "baru saja"],
    [NOW - 60, "1 menit lalu", "1 menit lalu"],
    [NOW - 3599, "59 menit lalu", "59 menit lalu"],
    [NOW - 3600, "1 jam lalu", "1 jam lalu"],
    [NOW - 86399, "23 jam lalu", "23 jam lalu"],
    [NOW - 86400 * 3, "3 hari lalu", "3 hari lalu"],
    // A time ahead of the clock: the header shows it as "just now", the commit list clamps at 0.
    [NOW + 120, "baru saja", "baru saja"],
  ])("%s → %s / %s", (t, sync, commit) => {
    expect(relativeSyncTime(t, NOW)).toBe(sync);
    if (t !== null) expect(relativeCommitAge(t, NOW)).toBe(commit);
  });

  it.each([
    [null, "—"],
    [0, "0 detik"],
    [59.9, "59 detik"],
    [60, "1 menit"],
    [7200, "2 jam"],
    [86400 * 2 + 5, "2 hari"],
  ])("durationText(%s) = %s", (s, text) => {
    expect(durationText(s)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5.25 * 1048576, "5.3 MB"],
    [1073741824, "1.00 GB"],
    [1.5 * 1073741824, "1.50 GB"],
  ])("%d → %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("dates", () => {
  // 2024-08-17 03:05:00 UTC is 10:05 in WIB (the tests run in Asia/Jakarta).
  const T = Date.UTC(2024, 7, 17, 3, 5, 0) / 1000;

  it.each([
    [new Date(T * 1000).toISOString(), "17 Agustus 2024, 10:05 WIB"],
    [T, "17 Agustus 2024, 10:05 WIB"],
    [Date.UTC(2025, 0, 1, 16, 59) / 1000, "1 Januari 2025, 23:59 WIB"],
    ["", "—"],
    [null, "—"],
    ["bukan waktu", "—"],
  ])("formatWibDateTime(%s) = %s", (value, text) => {
    expect(formatWibDateTime(value)).toBe(text);
  });

  it("last sync sentence and local date", () => {
    expect(lastSyncSentence(null)).toBe("Belum pernah sinkron sejak aplikasi dijalankan.");
    expect(lastSyncSentence(Number.NaN)).toBe("Waktu sinkronisasi tidak terbaca.");
    expect(lastSyncSentence(T)).toBe(`Sinkronisasi terakhir berhasil: ${formatLocalDateTime(T)}`);
    expect(formatLocalDateTime(T)).toMatch(/17 Agu 2024.*10[.:]05[.:]00/);
    expect(formatLocalDateTime(1e20)).toBe("—");
  });

  it("counts use a full stop between groups of three", () => {
    expect(formatCount(100000)).toBe("100.000");
    expect(formatCount(null)).toBe("0");
  });
});
