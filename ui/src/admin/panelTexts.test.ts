import { describe, expect, it } from "vitest";
import type { SourceProbe } from "../ipc/types";
import {
  attendanceResultLine,
  failedAttendanceOutcome,
  probesDisagree,
  syncNowFailure,
  telemetryResultLine,
  type AttendanceSyncOutcome,
  type TelemetryOutcome,
} from "./panelTexts";

describe("telemetry result line", () => {
  it.each<[TelemetryOutcome, string, string]>([
    [{ sent: true, status_code: 202, status: "degraded" }, "ok", 'Terkirim — HTTP 202, status "degraded".'],
    [{ sent: true, status: "ok" }, "ok", 'Terkirim — HTTP 200, status "ok".'],
    [{ sent: true }, "ok", 'Terkirim — HTTP 200, status "—".'],
    [{ sent: false, skipped: "Telemetry dinonaktifkan." }, "muted", "Dilewati — Telemetry dinonaktifkan."],
    [{ sent: false, error: "Telemetry gagal dikirim: timeout", status_code: 503 }, "warn", "Gagal — Telemetry gagal dikirim: timeout (HTTP 503)"],
    [{ sent: false, error: "x", status_code: 0 }, "warn", "Gagal — x"],
    [{ sent: false }, "warn", "Gagal — penyebab tidak tercatat"],
  ])("%j", (outcome, tone, text) => {
    expect(telemetryResultLine(outcome)).toEqual({ tone, text });
  });
});

describe("attendance result line", () => {
  const sent: AttendanceSyncOutcome = {
    pushed: 3,
    received: 5,
    ingested: { accepted: 4, revoked: 1, duplicate: 7, rejected: 0 },
    pending_after: 0,
    status_code: 200,
    skipped: null,
    error: null,
  };
  it.each<[AttendanceSyncOutcome, string, string]>([
    [sent, "ok", "Terkirim 3, diterima 5 (baru 4, dibatalkan 1, ditolak 0). Tertunda 0."],
    [{ ...sent, status_code: null, skipped: "Gate belum diprovisioning." }, "muted", "Dilewati — Gate belum diprovisioning."],
    [{ ...sent, status_code: 401, error: "HTTP 401", skipped: "ignored" }, "warn", "Gagal — HTTP 401 (HTTP 401)"],
    [failedAttendanceOutcome("poisoned lock: another task failed inside"), "warn", "Gagal — poisoned lock: another task failed inside"],
  ])("%#", (outcome, tone, text) => {
    expect(attendanceResultLine(outcome)).toEqual({ tone, text });
  });
});

it.each([
  [{ success: false, error_category: "busy", error_message: "Sinkronisasi sedang berjalan" }, "[busy] Sinkronisasi sedang berjalan"],
  [{ success: false, error_category: null, error_message: "Gagal" }, "[error] Gagal"],
  [{ success: false, error_category: "git", error_message: null }, null],
  [{ success: true, error_category: null, error_message: null }, null],
])("sync now %j puts %j in the error slot", (r, expected) => {
  expect(syncNowFailure({ activated: false, revision: null, ...r })).toBe(expected);
});

describe("probesDisagree", () => {
  const probe = (position: number, commit: string | null): SourceProbe => ({
    url: `https://m${position}.invalid/r.git`,
    position,
    is_mirror: position > 0,
    transport: "https",
    reachable: commit !== null,
    elapsed_seconds: 0.2,
    commit,
    error: commit ? null : "timeout",
  });
  it.each([
    [[probe(0, "a".repeat(40)), probe(1, "b".repeat(40))], true],
    [[probe(0, "a".repeat(40)), probe(1, "a".repeat(40)), probe(2, null)], false],
    [[probe(0, null), probe(1, null)], false],
  ])("%#", (probes, expected) => {
    expect(probesDisagree(probes)).toBe(expected);
  });
});
