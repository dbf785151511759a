import { describe, expect, it } from "vitest";
import type { DiagnosticEntry } from "../ipc/types";
import { logCopyText, logTimeOfDay } from "./logFormat";

// 2026-12-14T20:45:42.123Z
const T = Date.UTC(2026, 11, 14, 20, 45, 42, 123) / 1000;

const entry = (seq: number, over: Partial<DiagnosticEntry>): DiagnosticEntry => ({
  seq,
  cycle: 3,
  timestamp: T,
  level: "info",
  stage: "fetch",
  source: null,
  message: "",
  ...over,
});

describe("log text forms", () => {
  it("time of day is local (WIB here), zero-filled, with milliseconds", () => {
    expect(logTimeOfDay(T)).toBe("03:45:42.123");
    expect(logTimeOfDay(Date.UTC(2026, 0, 1, 0, 0, 0, 7) / 1000)).toBe("07:00:00.007");
  });

  it("copies the shown entries oldest first in UTC, a missing file as -, multi-line messages unchanged", () => {
    const newer = entry(9, { level: "warn", stage: "git", source: null, message: "Kunci host SSH dipercaya pertama kali" });
    const older = entry(8, {
      cycle: 2,
      timestamp: T - 1.5,
      level: "error",
      stage: "validate",
      source: "participants.json",
      message: "baris 1\nbaris 2",
    });
    expect(logCopyText([newer, older])).toBe(
      [
        "2026-12-14T20:45:40.623Z [ERROR] cycle=2 stage=validate file=participants.json :: baris 1",
        "baris 2",
        "2026-12-14T20:45:42.123Z [WARN] cycle=3 stage=git file=- :: Kunci host SSH dipercaya pertama kali",
      ].join("\n"),
    );
    expect(logCopyText([])).toBe("");
  });
});
