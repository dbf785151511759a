import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { SyncProgress } from "../ipc/types";
import { FakeBackend } from "../test/fakeBackend";
import { syncStatus } from "../test/fixtures";
import { StatusCodeBadge } from "./StatusCodeBadge";
import { SyncProgressBar } from "./SyncProgressBar";
import { useSyncProgress } from "./useSyncProgress";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const report = (over: Partial<SyncProgress> = {}): SyncProgress => ({
  phase: "fetch", received_bytes: 2048, received_objects: 10, indexed_objects: 0, total_objects: 40, done: false, ...over,
});

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

function Progress() {
  const { progress, stalled } = useSyncProgress();
  return progress ? <SyncProgressBar progress={progress} stalled={stalled} onCancel={() => undefined} /> : null;
}

it("a live transfer hides the failure code until it stalls; done ends the display at once", async () => {
  const backend = new FakeBackend().install();
  render(
    <>
      <StatusCodeBadge status={syncStatus({ consecutive_failures: 1, last_error_category: "git" })} />
      <Progress />
    </>,
  );
  await advance(0);
  expect(screen.getByText("S-02")).toBeInTheDocument();

  act(() => backend.emit("access-sync://progress", report()));
  expect(screen.queryByText("S-02")).toBeNull();
  expect(screen.getByText("2 KB · 25%")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Batalkan" })).toBeInTheDocument();

  await advance(14_000);
  act(() => backend.emit("access-sync://progress", report({ received_objects: 20 })));
  await advance(15_000);
  expect(screen.queryByText("S-02")).toBeNull();
  await advance(2_000);
  expect(screen.getByText("S-02")).toBeInTheDocument();
  expect(screen.getByText(/Tidak ada data masuk\./)).toBeInTheDocument();

  act(() => backend.emit("access-sync://progress", report({ done: true })));
  expect(screen.queryByText("Sinkronisasi")).toBeNull();
  expect(screen.getByText("S-02")).toBeInTheDocument();
});

it("a not-provisioned station carries its note", async () => {
  new FakeBackend().install();
  render(<StatusCodeBadge status={syncStatus({ scanner_state: "empty", configured_gate_id: null })} />);
  expect(screen.getByText("S-01")).toBeInTheDocument();
  expect(screen.getByText("· belum diprovisioning")).toBeInTheDocument();
  await advance(0);
});
