import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SyncStatus } from "../ipc/types";
import { FakeBackend } from "../test/fakeBackend";
import { syncStatus } from "../test/fixtures";
import { FIRST_SYNC_TIMEOUT_TEXT, firstSyncVerdict, waitForFirstSync } from "./firstSync";

const T0 = 1_723_860_000;
const waiting = syncStatus({ scanner_state: "empty", last_attempt_at: T0 - 50, syncing: false, last_error_category: null, last_error_message: null });

describe("firstSyncVerdict", () => {
  it.each<[string, Partial<SyncStatus>, true | string | null]>([
    ["active scanner", { scanner_state: "active", last_attempt_at: null }, true],
    ["no attempt since the save", {}, null],
    ["a pass still running", { last_attempt_at: T0 + 1, syncing: true, last_error_message: "x" }, null],
    ["a busy pass", { last_attempt_at: T0 + 1, last_error_category: "busy", last_error_message: "Sinkronisasi sedang berjalan" }, null],
    ["a failed pass", { last_attempt_at: T0 + 1, last_error_category: "git", last_error_message: "Server tidak dapat dihubungi" }, "Server tidak dapat dihubungi"],
    ["a failed pass without message", { last_attempt_at: T0 + 1, last_error_category: "gate" }, "Sinkronisasi pertama gagal."],
  ])("%s", (_, over, expected) => {
    expect(firstSyncVerdict({ ...waiting, ...over }, T0)).toBe(expected);
  });
});

describe("waitForFirstSync", () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 * 1000 }));
  afterEach(() => vi.useRealTimers());

  it("polls at once and every 800 ms through failed polls and busy passes until a pass fails", async () => {
    const answers: Array<SyncStatus | "reject"> = [
      "reject",
      { ...waiting, last_attempt_at: T0 + 0.5, last_error_category: "busy", last_error_message: "busy" },
      { ...waiting, last_attempt_at: T0 + 1, last_error_category: "git", last_error_message: "Unduhan gagal" },
    ];
    const backend = new FakeBackend({
      get_sync_status: () => {
        const next = answers.shift()!;
        return next === "reject" ? Promise.reject("poisoned lock: another task failed inside") : next;
      },
    }).install();
    let outcome: string | null | undefined;
    void waitForFirstSync(T0).then((o) => (outcome = o));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(backend.callsOf("get_sync_status")).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1600)));
    expect(backend.callsOf("get_sync_status")).toHaveLength(3);
    expect(outcome).toBe("Unduhan gagal");
  });

  it("gives up after 900 s, the last poll starting just under the limit", async () => {
    const backend = new FakeBackend({ get_sync_status: () => waiting }).install();
    let outcome: string | null | undefined;
    void waitForFirstSync(T0).then((o) => (outcome = o));
    await act(async () => void (await vi.advanceTimersByTimeAsync(899_999)));
    expect(outcome).toBeUndefined();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    expect(outcome).toBe(FIRST_SYNC_TIMEOUT_TEXT);
    // 0, 800, …, 899 200 ms: 1125 polls.
    expect(backend.callsOf("get_sync_status")).toHaveLength(1125);
  });
});
