import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DiagnosticEntry, DiagnosticLogPage } from "../ipc/types";
import type { IpcArgs } from "../ipc/transport";
import { FakeBackend } from "../test/fakeBackend";
import { DiagnosticLogViewer } from "./DiagnosticLogViewer";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

const T = Date.UTC(2024, 7, 17, 3, 0, 0) / 1000;
const entry = (seq: number, over: Partial<DiagnosticEntry>): DiagnosticEntry => ({
  seq,
  cycle: 7,
  timestamp: T + seq,
  level: "info",
  stage: "fetch",
  source: null,
  message: `pesan ${seq}`,
  ...over,
});

const log: DiagnosticEntry[] = [
  entry(3, { level: "warn", stage: "git", message: "Kunci host SSH dipercaya pertama kali" }),
  entry(2, { source: "participants.json", message: "baris satu\nbaris dua" }),
  entry(1, { cycle: 6, level: "debug", source: "gates.json" }),
];
const RANK = ["trace", "debug", "info", "warn", "error"];

/** The backend's filtering, over the fixed log above. */
function pageFor(a: IpcArgs, path: string | null = "/home/op/.local/share/gate/diagnostics.jsonl"): DiagnosticLogPage {
  const entries = log.filter((e) => (a.source == null || e.source === a.source) && RANK.indexOf(e.level) >= RANK.indexOf(String(a.minLevel)));
  return { entries, sources: ["gates.json", "participants.json"], counts: { info: 1, warn: 1, debug: 1 }, cycle: 7, path, droppedWrites: 0 };
}

function mount(open = true) {
  const onClose = vi.fn();
  const view = render(<DiagnosticLogViewer open={open} onClose={onClose} />);
  return { onClose, reopen: (next: boolean) => view.rerender(<DiagnosticLogViewer open={next} onClose={onClose} />) };
}

/** The list's rows and dividers, in order. */
const rows = () => Array.from(within(screen.getByRole("dialog")).queryByRole("list")?.children ?? []) as HTMLElement[];

beforeEach(() => {
  vi.useFakeTimers({ now: T * 1000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("diagnostic log viewer", () => {
  it("loads at once and every 2 s with its filters, restarts on a change, and stops when closed or switched off", async () => {
    const backend = new FakeBackend({ get_diagnostic_log: (a) => pageFor(a) }).install();
    const { reopen } = mount(false);
    await advance(5000);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(0);
    expect(screen.queryByRole("dialog")).toBeNull();

    reopen(true);
    await advance(0);
    expect(backend.callsOf("get_diagnostic_log")).toEqual([{ limit: 1000, offset: 0, source: null, minLevel: "trace" }]);
    await advance(4000);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(3);

    await advance(1000);
    click("participants.json");
    await advance(0);
    expect(backend.callsOf("get_diagnostic_log").at(-1)).toEqual({ limit: 1000, offset: 0, source: "participants.json", minLevel: "trace" });
    expect(rows()).toHaveLength(1);
    await advance(1999);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(4);

    click("≥ error");
    await advance(0);
    expect(screen.getByText("Belum ada catatan untuk filter ini.")).toBeInTheDocument();
    const header = screen.getByText(/^Siklus sinkronisasi ke-7/);
    expect(header).toHaveTextContent("Siklus sinkronisasi ke-7 · 0 baris ditampilkan · 0 error, 1 warning");
    expect(within(header).getByText("1 warning")).toHaveClass("font-bold");
    expect(within(header).getByText("0 error")).not.toHaveClass("font-bold");

    const calls = backend.callsOf("get_diagnostic_log").length;
    fireEvent.click(screen.getByRole("checkbox", { name: "Auto-refresh" }));
    await advance(10_000);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(calls + 1);
    click("Muat ulang");
    await advance(0);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(calls + 2);

    // Closed, it draws and loads nothing; reopened, it keeps its filters and last page.
    fireEvent.click(screen.getByRole("checkbox", { name: "Auto-refresh" }));
    reopen(false);
    await advance(10_000);
    expect(backend.callsOf("get_diagnostic_log")).toHaveLength(calls + 3);
    backend.fail("get_diagnostic_log", "Log tidak dapat dibaca.");
    reopen(true);
    expect(screen.getByText("Belum ada catatan untuk filter ini.")).toBeInTheDocument();
    await advance(0);
    expect(backend.callsOf("get_diagnostic_log").at(-1)).toMatchObject({ source: "participants.json", minLevel: "error" });
    expect(screen.getByRole("alert")).toHaveTextContent("Log tidak dapat dibaca.");
    expect(screen.getByRole("button", { name: "≥ error" })).toHaveAttribute("aria-pressed", "true");
  });

  it("a source filter that left the list stays in force with no chip active", async () => {
    const backend = new FakeBackend({ get_diagnostic_log: (a) => pageFor(a) }).install();
    mount();
    await advance(0);
    click("gates.json");
    await advance(0);
    backend.on("get_diagnostic_log", (a) => ({ ...pageFor(a), sources: ["participants.json"] }));
    await advance(2000);
    expect(backend.callsOf("get_diagnostic_log").at(-1)).toMatchObject({ source: "gates.json" });
    for (const name of ["Semua", "participants.json"]) expect(screen.getByRole("button", { name })).toHaveAttribute("aria-pressed", "false");
  });

  it("draws rows with cycle dividers and the footer, and copies the shown rows oldest first", async () => {
    new FakeBackend({ get_diagnostic_log: (a) => pageFor(a, null) }).install();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const { onClose } = mount();
    await advance(0);

    const items = rows();
    expect(items.map((li) => li.getAttribute("role") ?? "row")).toEqual(["row", "row", "separator", "row"]);
    expect(items[2]).toHaveTextContent("siklus #7");
    expect(items[0]).toHaveTextContent("10:00:03.000");
    expect(within(items[0]).getByText("—")).toHaveAttribute("title", "tanpa file");
    expect(within(items[3]).getByText("gates.json")).toHaveAttribute("title", "gates.json");
    expect(screen.getByText(/^Tersimpan di/)).toHaveTextContent(
      "Tersimpan di (hanya di memori) · tidak memuat nilai kredensial maupun nama peserta, aman untuk dilampirkan ke laporan.",
    );

    click("Salin");
    await advance(0);
    expect(writeText).toHaveBeenCalledWith(
      [
        "2024-08-17T03:00:01.000Z [DEBUG] cycle=6 stage=fetch file=gates.json :: pesan 1",
        "2024-08-17T03:00:02.000Z [INFO] cycle=7 stage=fetch file=participants.json :: baris satu",
        "baris dua",
        "2024-08-17T03:00:03.000Z [WARN] cycle=7 stage=git file=- :: Kunci host SSH dipercaya pertama kali",
      ].join("\n"),
    );
    expect(screen.getByRole("button", { name: "Tersalin" })).toBeInTheDocument();
    await advance(1500);
    expect(screen.getByRole("button", { name: "Salin" })).toBeInTheDocument();

    writeText.mockImplementation(() => Promise.reject(new DOMException("denied", "NotAllowedError")));
    click("Salin");
    await advance(0);
    expect(screen.getByRole("alert")).toHaveTextContent("Clipboard tidak tersedia.");
    await advance(2000);
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.keyDown(window, { key: "Escape" });
    click("Tutup log");
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
