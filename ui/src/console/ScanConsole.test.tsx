import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AttendanceSummaryRow, ExportResult, RosterEntry, ScanDecision, SyncStatus } from "../ipc/types";
import { deferred, FakeBackend } from "../test/fakeBackend";
import { diskSource, gateConfig, permit, seedResult, syncStatus } from "../test/fixtures";
import { CHECKING_DELAY_MS } from "../scan/DecisionModalFrame";
import { ScanConsole } from "./ScanConsole";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const roster: RosterEntry[] = [
  { peserta_id: "P1", name: "Siti Aminah", category: "wilayah", position: "Ketua", origin: "Bandung", accommodation: null, photo_available: false, card_bound: true },
  { peserta_id: "P2", name: "Budi Santoso", category: "cabang", position: null, origin: "Depok", accommodation: null, photo_available: false, card_bound: false },
];

function scanned(id: string, over: Partial<AttendanceSummaryRow> = {}): AttendanceSummaryRow {
  const t = Date.now() / 1000;
  return {
    pesertaId: id, outcome: "permit", action: "check_in", name: null, denialMessage: null, simulated: false,
    credentialRef: "sha256:aaaaaaaaaaaa", lastTimestamp: t, checkinAt: t, checkoutAt: null, category: null, origin: null,
    checkInCount: 1, checkOutCount: 0, ...over,
  };
}

/** Whose credentials the station knows: Siti Aminah (P1) holds a card and a QR code. */
const holders: Record<string, string> = { CARD0001: "P1", "VG26-00001-AB12": "P1", CARD0002: "P2" };

function station(over: { status?: SyncStatus; decide?: (value: string) => ScanDecision | Promise<ScanDecision> } = {}) {
  let n = 0;
  return new FakeBackend({
    detect_disk_sources: () => [diskSource("/media/op/SATU/access-sync.git", { volumeLabel: "SATU" })],
    seed_from_disk: () => seedResult(),
    get_sync_status: () => over.status ?? syncStatus(),
    get_gate_roster: () => roster,
    get_attendance_summary: () => [],
    evaluate_credential: ({ value }) => over.decide?.(String(value)) ?? permit({ scan_id: `scan-${++n}-${String(value)}` }),
    identify_credential: ({ value }) => holders[String(value)] ?? null,
    record_attendance: () => ({}),
    verify_admin_password: ({ password }) => password === "rahasia",
  }).install();
}

async function mount(backend: FakeBackend) {
  const view = render(<ScanConsole config={gateConfig()} onConfigChange={vi.fn()} />);
  await advance(300);
  return { view, backend };
}

const scannerInput = () => screen.getByLabelText("Pembaca kartu") as HTMLInputElement;
const liveRegion = () => screen.getByRole("status");

/** Types like a keyboard wedge: keydown on the focused element, then the character lands in the hidden input. */
async function readerTypes(text: string, gap = 8, terminator = "Enter") {
  for (const ch of text) {
    const target = document.activeElement ?? document.body;
    const proceed = fireEvent.keyDown(target, { key: ch, code: ch === " " ? "Space" : `Key${ch}` });
    if (proceed && document.activeElement === scannerInput()) {
      fireEvent.input(scannerInput(), { target: { value: scannerInput().value + ch } });
    }
    await advance(gap);
  }
  fireEvent.keyDown(document.activeElement ?? document.body, { key: terminator, code: terminator });
  await advance(0);
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-08-17T03:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("scan flow in the console", () => {
  it("a card burst is decided, announced and recorded by Enter", async () => {
    const { backend } = await mount(station());
    expect(scannerInput()).toHaveFocus();
    await readerTypes("04A1B2C3");
    expect(backend.callsOf("evaluate_credential")).toEqual([{ value: "04A1B2C3", credentialType: "unknown" }]);
    expect(screen.getByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeInTheDocument();
    await advance(20);
    expect(liveRegion()).toHaveTextContent("Akses diterima: Siti Aminah");

    await advance(400);
    fireEvent.keyDown(scannerInput(), { key: "Enter", code: "Enter" });
    await advance(0);
    expect(backend.callsOf("record_attendance")).toEqual([{ scanId: "scan-1-04A1B2C3", action: "check_in" }]);
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    await advance(2200);
    expect(screen.queryByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeNull();
    await advance(20);
    expect(liveRegion()).toHaveTextContent("Siap memindai");
  });

  it("a burst while a permit is shown: the first is not recorded, the second is decided", async () => {
    const { backend } = await mount(station());
    await readerTypes("CARD0001");
    expect(screen.getByText("AKSES PESERTA TERSEDIA")).toBeInTheDocument();
    await advance(700);
    await readerTypes("QR 00002");
    await advance(0);
    expect(backend.callsOf("record_attendance")).toEqual([]);
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0001", "QR 00002"]);
    expect(screen.getAllByRole("dialog", { name: "Hasil verifikasi kartu" })).toHaveLength(1);
  });

  it("a burst lands in the scanner from a toolbar button, not from the search field; a paste is a token", async () => {
    const { backend } = await mount(station());
    const search = screen.getByRole("textbox", { name: "Cari peserta" });
    search.focus();
    await readerTypes("CARD0001");
    expect(search).toHaveFocus();
    expect(backend.callsOf("evaluate_credential")).toEqual([]);

    screen.getByRole("button", { name: "Muat ulang data" }).focus();
    await readerTypes("CARD0002");
    expect(scannerInput()).toHaveFocus();
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0002"]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    await advance(300);

    fireEvent.paste(scannerInput(), { clipboardData: { getData: () => "  QR99  " } });
    await advance(0);
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0002", "QR99"]);
  });

  it("keys during an evaluation are ignored; a failed evaluation shows no dialog", async () => {
    const answer = deferred<ScanDecision>();
    const backend = station({ decide: () => answer.promise });
    await mount(backend);
    await readerTypes("CARD0001");
    expect(screen.getByRole("dialog", { name: "Memeriksa kartu" })).toBeInTheDocument();
    await readerTypes("CARD0002");
    answer.reject("poisoned lock: another task failed inside");
    await advance(20);
    expect(backend.callsOf("evaluate_credential")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(liveRegion()).toHaveTextContent("Evaluasi gagal dijalankan.");
  });

  it.each([
    ["a quick decision leaves the console clear", false],
    ["a decision that keeps the operator waiting dims and blurs it", true],
  ])("the window is blocked while a credential is decided; %s", async (_, slow) => {
    const answer = deferred<ScanDecision>();
    await mount(station({ decide: () => answer.promise }));
    const content = document.querySelector("[data-console-content]")!;
    const checking = () => screen.getByRole("dialog", { name: "Memeriksa kartu" });
    expect(content).not.toHaveClass("blur-sm");
    await readerTypes("CARD0001");
    // Modal from the first moment: nothing under it can be clicked.
    expect(checking()).toHaveClass("fixed", "inset-0");
    expect(checking()).not.toHaveClass("bg-slate-900/40");
    expect(content).not.toHaveClass("blur-sm");
    if (slow) {
      await advance(CHECKING_DELAY_MS);
      expect(checking()).toHaveClass("bg-slate-900/40");
      expect(checking()).toHaveTextContent("Memeriksa kartu…");
      expect(content).toHaveClass("blur-sm");
    }
    answer.resolve(permit({ scan_id: "scan-1" }));
    await advance(20);
    expect(screen.getByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeInTheDocument();
    expect(screen.queryByRole("dialog", { name: "Memeriksa kartu" })).toBeNull();
    expect(content).not.toHaveClass("blur-sm");
  });

  it("the auto-record switch is kept in local storage", async () => {
    window.localStorage.setItem("gate-auto-record", "true");
    const first = await mount(station());
    const toggle = screen.getByRole("switch");
    expect(toggle).toHaveAttribute("aria-checked", "false");
    expect(toggle).toHaveTextContent("Auto OFF");
    fireEvent.click(toggle);
    expect(window.localStorage.getItem("gate-auto-record")).toBe("1");
    first.view.unmount();

    const { backend } = await mount(station());
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "true");
    await readerTypes("CARD0001");
    await advance(3000);
    expect(backend.callsOf("record_attendance")).toHaveLength(1);
  });
});

describe("auto-record and a card read during the countdown", () => {
  const recorded = (b: FakeBackend) => b.callsOf("record_attendance").map((a) => a.scanId);
  const decided = (b: FakeBackend) => b.callsOf("evaluate_credential").map((a) => a.value);

  beforeEach(() => window.localStorage.setItem("gate-auto-record", "1"));
  afterEach(() => window.localStorage.clear());

  it("another card records the shown permit first, then is decided", async () => {
    const backend = station();
    const order: string[] = [];
    backend.on("record_attendance", ({ scanId }) => void order.push(`record ${String(scanId)}`));
    backend.on("evaluate_credential", ({ value }) => {
      order.push(`decide ${String(value)}`);
      return permit({ scan_id: `scan-${String(value)}` });
    });
    await mount(backend);
    await readerTypes("CARD0001");
    await advance(1200);
    await readerTypes("CARD0002");
    expect(order).toEqual(["decide CARD0001", "record scan-CARD0001", "decide CARD0002"]);
    expect(backend.callsOf("identify_credential")).toEqual([{ value: "CARD0002" }]);
    // The second permit counts down on its own.
    await advance(3000);
    expect(recorded(backend)).toEqual(["scan-CARD0001", "scan-CARD0002"]);
  });

  it("another credential of the participant on screen is the same presentation: one record, no new decision", async () => {
    const { backend } = await mount(station());
    await readerTypes("CARD0001");
    await advance(1000);
    // The holder's QR code a second later, during the countdown.
    await readerTypes("VG26-00001-AB12");
    expect(backend.callsOf("identify_credential")).toEqual([{ value: "VG26-00001-AB12" }]);
    expect(decided(backend)).toEqual(["CARD0001"]);
    expect(recorded(backend)).toEqual(["scan-1-CARD0001"]);
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    // No countdown of a check-out follows; the success panel closes as usual.
    await advance(5000);
    expect(decided(backend)).toEqual(["CARD0001"]);
    expect(recorded(backend)).toEqual(["scan-1-CARD0001"]);
    expect(screen.queryByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeNull();
    // Once the permit has gone, the QR code is a presentation of its own.
    await readerTypes("VG26-00001-AB12");
    expect(decided(backend)).toEqual(["CARD0001", "VG26-00001-AB12"]);
  });

  it("a credential the station cannot place is decided as another person's", async () => {
    const backend = station();
    backend.fail("identify_credential", "poisoned lock: another task failed inside");
    await mount(backend);
    await readerTypes("CARD0001");
    await advance(1000);
    await readerTypes("VG26-00001-AB12");
    expect(decided(backend)).toEqual(["CARD0001", "VG26-00001-AB12"]);
    expect(recorded(backend)).toEqual(["scan-1-CARD0001"]);
  });

  it("the same card again (one tap reported twice) records the permit once and decides nothing new", async () => {
    const { backend } = await mount(station());
    await readerTypes("CARD0001");
    await advance(200);
    await readerTypes("CARD0001");
    expect(decided(backend)).toEqual(["CARD0001"]);
    expect(recorded(backend)).toEqual(["scan-1-CARD0001"]);
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    // Once recorded, the same card again still decides nothing (it would offer the check-out).
    await readerTypes("CARD0001");
    await advance(2200);
    expect(decided(backend)).toEqual(["CARD0001"]);
    expect(recorded(backend)).toEqual(["scan-1-CARD0001"]);
    expect(screen.queryByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeNull();
  });

  it("a recording that fails is shown and the new card is dropped; the card presented again is decided", async () => {
    const backend = station();
    backend.fail("record_attendance", "E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.");
    await mount(backend);
    await readerTypes("CARD0001");
    await advance(500);
    await readerTypes("CARD0002");
    expect(decided(backend)).toEqual(["CARD0001"]);
    expect(screen.getByText("E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.")).toBeInTheDocument();
    expect(screen.getByText("Tekan Spasi atau Enter untuk Masuk")).toBeInTheDocument();
    // No second automatic attempt: the next read replaces the permit.
    await advance(5000);
    expect(recorded(backend)).toHaveLength(1);
    await readerTypes("CARD0002");
    expect(decided(backend)).toEqual(["CARD0001", "CARD0002"]);
  });

  it("a recording already running is awaited, not repeated", async () => {
    const answer = deferred<object>();
    const backend = station();
    backend.on("record_attendance", () => answer.promise);
    await mount(backend);
    await readerTypes("CARD0001");
    await advance(3000);
    expect(screen.getByText("Menyimpan…")).toBeInTheDocument();
    await readerTypes("CARD0002");
    expect(decided(backend)).toEqual(["CARD0001"]);
    answer.resolve({});
    await advance(20);
    expect(recorded(backend)).toHaveLength(1);
    expect(decided(backend)).toEqual(["CARD0001", "CARD0002"]);
  });

  it("a permit the operator closed stays unrecorded; with auto-record off a new card replaces the permit", async () => {
    const { backend } = await mount(station());
    await readerTypes("CARD0001");
    await advance(500);
    fireEvent.keyDown(scannerInput(), { key: "Escape" });
    await advance(300);
    await readerTypes("CARD0002");
    expect(recorded(backend)).toEqual([]);

    fireEvent.click(screen.getByRole("switch"));
    await advance(300);
    await readerTypes("CARD0003");
    expect(recorded(backend)).toEqual([]);
    expect(decided(backend)).toEqual(["CARD0001", "CARD0002", "CARD0003"]);
  });
});

describe("the reader and the search field", () => {
  it("the focus returns to the reader 15 s after the last key in the search field; the text stays", async () => {
    const { backend } = await mount(station());
    const search = screen.getByRole("textbox", { name: "Cari peserta" });
    fireEvent.focus(search);
    search.focus();
    await readerTypes("CARD0001");
    fireEvent.change(search, { target: { value: "Siti" } });
    expect(backend.callsOf("evaluate_credential")).toEqual([]);
    await advance(10_000);
    fireEvent.keyDown(search, { key: "i" });
    await advance(14_000);
    expect(search).toHaveFocus();
    await advance(1_200);
    expect(scannerInput()).toHaveFocus();
    expect(search).toHaveValue("Siti");
    await readerTypes("CARD0002");
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0002"]);
  });

  it("an empty table says whether the search hid every row or the gate has none", async () => {
    const hidden = "Tidak ada peserta yang cocok dengan pencarian atau filter.";
    const none = "Belum ada peserta terdaftar pada gate ini.";
    const first = await mount(station());
    fireEvent.change(screen.getByRole("textbox", { name: "Cari peserta" }), { target: { value: "zzz" } });
    await advance(50);
    expect(screen.getByText(hidden)).toBeInTheDocument();
    expect(screen.queryByText(none)).toBeNull();
    first.view.unmount();

    const empty = station();
    empty.on("get_gate_roster", () => []);
    await mount(empty);
    expect(screen.getByText(none)).toBeInTheDocument();
    fireEvent.change(screen.getByRole("textbox", { name: "Cari peserta" }), { target: { value: "zzz" } });
    await advance(50);
    expect(screen.getByText(none)).toBeInTheDocument();
  });
});

describe("roster", () => {
  it("shows the merged rows, the counts and the gate title", async () => {
    const backend = station({ status: syncStatus({ gate_name: "Gate 7", gate_location: "Hall B" }) });
    const tenSecondsAgo = Date.now() / 1000 - 10;
    const summary = [scanned("P1", { lastTimestamp: tenSecondsAgo, checkinAt: tenSecondsAgo })];
    backend.on("get_attendance_summary", () => summary);
    await mount(backend);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("7");
    expect(screen.getByText("Hall B")).toBeInTheDocument();
    const rows = screen.getAllByRole("row");
    expect(within(rows[1]).getByRole("button", { name: "Siti Aminah" })).toBeInTheDocument();
    expect(within(rows[1]).getByText("17 Agustus 2024, 09:59 WIB")).toBeInTheDocument();
    expect(rows[1]).toHaveClass("row-fresh");
    expect(within(rows[2]).getByLabelText("Kartu belum diikat")).toBeInTheDocument();
    expect(screen.getByText("TOTAL PESERTA").nextSibling).toHaveTextContent("2");
    expect(screen.getByText("BELUM MASUK").nextSibling).toHaveTextContent("1");

    // 61 s old it is still marked; the mark goes at the next 15-second tick.
    await advance(51_000 - 300);
    expect(screen.getAllByRole("row")[1]).toHaveClass("row-fresh");
    await advance(9_500);
    expect(screen.getAllByRole("row")[1]).not.toHaveClass("row-fresh");
  });

  it("a slow reload that finishes after a newer one does not overwrite it", async () => {
    const slow = deferred<AttendanceSummaryRow[]>();
    let call = 0;
    const backend = station();
    backend.on("get_attendance_summary", () => (++call === 1 ? slow.promise : [scanned("P2", { action: "check_out", checkoutAt: Date.now() / 1000 })]));
    await mount(backend);
    act(() => backend.emit("access-sync://status", syncStatus()));
    await advance(50);
    slow.resolve([scanned("P1")]);
    await advance(50);
    expect(screen.getByText("KELUAR").nextSibling).toHaveTextContent("1");
    expect(screen.getByText("MASUK").nextSibling).toHaveTextContent("0");
  });

  it("a scan fetches only its participant's row, which a slower whole reload started before it does not undo", async () => {
    const slow = deferred<AttendanceSummaryRow[]>();
    let recorded = false;
    let whole = 0;
    const backend = station();
    backend.on("get_attendance_summary", ({ pesertaId }) => {
      if (pesertaId) return [scanned(String(pesertaId), { action: recorded ? "check_in" : "none" })];
      return ++whole === 2 ? slow.promise : [];
    });
    backend.on("record_attendance", () => {
      recorded = true;
      return {};
    });
    await mount(backend);
    // A whole reload is on its way, its summary read before the scan.
    act(() => backend.emit("access-sync://status", syncStatus()));
    await advance(50);
    await readerTypes("04A1B2C3");
    await advance(20);
    fireEvent.keyDown(scannerInput(), { key: "Enter", code: "Enter" });
    await advance(20);
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    expect(screen.getByText("MASUK").nextSibling).toHaveTextContent("1");
    slow.resolve([]);
    await advance(50);
    expect(screen.getByText("MASUK").nextSibling).toHaveTextContent("1");
    // After the decision and after the recording: the participant's row only.
    expect(backend.callsOf("get_attendance_summary")).toEqual([{}, {}, { pesertaId: "P1" }, { pesertaId: "P1" }]);
  });

  it("fetches the roster again only when the gate or the active snapshot changed", async () => {
    const backend = station();
    await mount(backend);
    const fetched = () => backend.callsOf("get_gate_roster").length;
    expect(fetched()).toBe(1);
    act(() => backend.emit("access-sync://status", syncStatus({ syncing: true })));
    await advance(30_000);
    expect(fetched()).toBe(1);
    expect(backend.callsOf("get_attendance_summary").length).toBe(3);
    act(() => backend.emit("access-sync://status", syncStatus({ active_commit: "b".repeat(40) })));
    await advance(20);
    expect(fetched()).toBe(2);
    // The statuses of one pass that come while the roster is on its way share its fetch.
    act(() => {
      backend.emit("access-sync://status", syncStatus({ active_commit: "c".repeat(40), syncing: true }));
      backend.emit("access-sync://status", syncStatus({ active_commit: "c".repeat(40) }));
    });
    await advance(20);
    expect(fetched()).toBe(3);
  });

  it("a tower gate shows arrivals only", async () => {
    await mount(station({ status: syncStatus({ gate_type: "tower" }) }));
    expect(screen.getByText("Belum ada pemindaian. Peserta akan tampil di sini begitu kartunya dipindai.")).toBeInTheDocument();
  });

  it("refresh announces what the pass did", async () => {
    const backend = station();
    backend.on("sync_now", () => ({ success: true, activated: true, revision: "r2", error_category: null, error_message: null }));
    await mount(backend);
    fireEvent.click(screen.getByRole("button", { name: "Muat ulang data" }));
    await advance(20);
    expect(liveRegion()).toHaveTextContent("Data terbaru diterapkan.");
    backend.fail("sync_now", "Sinkronisasi gagal dijalankan: x");
    fireEvent.click(screen.getByRole("button", { name: "Muat ulang data" }));
    await advance(20);
    expect(liveRegion()).toHaveTextContent("Gagal menghubungi server; menampilkan data tersimpan.");
  });

  it("the history dialog lists a participant's scans and holds off the reader", async () => {
    const backend = station();
    backend.on("query_history", () => [
      { audit_id: 2, scan_id: "s2", timestamp: Date.now() / 1000, outcome: "deny", action: "none", denial_message: null },
      { audit_id: 1, scan_id: "s1", timestamp: Date.now() / 1000 - 60, outcome: "permit", action: "check_in", denial_message: null },
    ]);
    await mount(backend);
    fireEvent.click(screen.getByRole("button", { name: "Siti Aminah" }));
    await advance(20);
    const dialog = screen.getByRole("dialog", { name: "Riwayat Siti Aminah" });
    expect(backend.callsOf("query_history")).toEqual([{ pesertaId: "P1" }]);
    expect(within(dialog).getByText("Ditolak")).toBeInTheDocument();
    expect(within(dialog).getByText("Masuk")).toBeInTheDocument();

    await readerTypes("CARD0001");
    expect(backend.callsOf("evaluate_credential")).toEqual([]);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await advance(300);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(scannerInput()).toHaveFocus();
  });
});

describe("administrator shortcuts", () => {
  const ctrlShift = (key: string, extra: Record<string, boolean> = {}) =>
    fireEvent.keyDown(document.activeElement ?? document.body, { key, ctrlKey: true, shiftKey: true, ...extra });

  it("prompts, replaces prompts, unlocks and closes", async () => {
    const { backend } = await mount(station());
    fireEvent.keyDown(scannerInput(), { key: "D", shiftKey: true });
    fireEvent.keyDown(scannerInput(), { key: "d", ctrlKey: true });
    expect(screen.queryByRole("dialog")).toBeNull();

    ctrlShift("L");
    expect(screen.getByRole("dialog", { name: "Log Diagnostik" })).toBeInTheDocument();
    ctrlShift("H");
    expect(screen.queryByRole("dialog", { name: "Log Diagnostik" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Provisioning Gate" })).toHaveTextContent(
      "Hanya administrator. Mengubah gate akan mengosongkan ACL sampai snapshot berikutnya tervalidasi.",
    );
    fireEvent.keyDown(screen.getByPlaceholderText("Password"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    ctrlShift("d", { ctrlKey: false, metaKey: true });
    const prompt = screen.getByRole("dialog", { name: "Panel Diagnostik" });
    await advance(60);
    const field = within(prompt).getByPlaceholderText("Password");
    expect(field).toHaveFocus();
    fireEvent.click(within(prompt).getByRole("button", { name: "Buka panel" }));
    await advance(0);
    expect(backend.callsOf("verify_admin_password")).toEqual([{ password: "" }]);
    expect(within(prompt).getByText("Password salah.")).toBeInTheDocument();

    fireEvent.change(field, { target: { value: "rahasia" } });
    fireEvent.submit(field.closest("form")!);
    await advance(0);
    expect(screen.getByRole("dialog", { name: "Diagnostik Access Sync" })).toBeInTheDocument();

    ctrlShift("D");
    expect(screen.queryByRole("dialog")).toBeNull();
    ctrlShift("D");
    expect(screen.getByRole("dialog", { name: "Panel Diagnostik" })).toBeInTheDocument();
  });

  it.each([
    ["a console shortcut", () => ctrlShift("L"), "Log Diagnostik"],
    ["the disk offer's Terapkan", () => fireEvent.click(screen.getByRole("button", { name: "Terapkan" })), "Terapkan snapshot dari disk"],
  ])("the reader is off and the shown decision covered while the prompt opened by %s is open", async (_, open, title) => {
    const { backend } = await mount(station());
    await readerTypes("CARD0001");
    open();
    await advance(100);
    const prompt = screen.getByRole("dialog", { name: title });
    // A click on the prompt, then a burst and an Enter: neither reaches the reader or the permit.
    fireEvent.pointerDown(prompt);
    fireEvent.pointerUp(prompt);
    (document.activeElement as HTMLElement | null)?.blur();
    await advance(400);
    expect(scannerInput()).not.toHaveFocus();
    await readerTypes("CARD0002");
    await advance(400);
    fireEvent.keyDown(document.body, { key: "Enter", code: "Enter" });
    await advance(0);
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0001"]);
    expect(backend.callsOf("record_attendance")).toEqual([]);
    expect(screen.getByRole("dialog", { name: "Hasil verifikasi kartu" })).toBeInTheDocument();

    fireEvent.click(within(prompt).getByRole("button", { name: "Batal" }));
    await advance(300);
    expect(scannerInput()).toHaveFocus();
    await readerTypes("CARD0003");
    expect(backend.callsOf("evaluate_credential").map((a) => a.value)).toEqual(["CARD0001", "CARD0003"]);
  });

  it("a verification that cannot run says so and empties the field", async () => {
    const backend = station();
    backend.fail("verify_admin_password", "poisoned lock: another task failed inside");
    await mount(backend);
    ctrlShift("l");
    const field = screen.getByPlaceholderText("Password");
    fireEvent.change(field, { target: { value: "salah" } });
    fireEvent.submit(field.closest("form")!);
    await advance(0);
    expect(screen.getByText("Verifikasi tidak dapat dijalankan.")).toBeInTheDocument();
    expect(field).toHaveValue("");
  });
});

describe("export", () => {
  const result: ExportResult = {
    folder: "/home/op/Desktop",
    scans_path: "/home/op/Desktop/scans.csv",
    summary_path: "/home/op/Desktop/rekap.csv",
    scans_rows: 12,
    summary_rows: 5,
    newly_marked: 0,
  };

  it("one export per click run, the result dialog, and a folder that cannot be opened", async () => {
    const answer = deferred<ExportResult>();
    const backend = station();
    backend.on("export_attendance", () => answer.promise);
    backend.fail("plugin:shell|open", "Command plugin:shell|open not allowed by ACL");
    await mount(backend);
    const button = screen.getByRole("button", { name: "Export rekap kehadiran ke CSV" });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("Menyimpan");
    answer.resolve(result);
    await advance(20);
    expect(backend.callsOf("export_attendance")).toHaveLength(1);
    expect(liveRegion()).toHaveTextContent("Rekap tersimpan: 5 peserta, 12 baris scan.");

    const dialog = screen.getByRole("dialog", { name: "Rekap tersimpan" });
    expect(dialog).toHaveTextContent("5 peserta dan 12 baris pemindaian tersimpan sebagai dua berkas CSV.");
    expect(dialog).toHaveTextContent("/home/op/Desktop/rekap.csv");
    expect(dialog).toHaveTextContent("Tidak ada catatan baru sejak export sebelumnya; kedua berkas tetap ditulis lengkap.");

    for (let i = 0; i < 2; i++) {
      fireEvent.click(within(dialog).getByRole("button", { name: "Buka folder" }));
      await advance(0);
    }
    expect(backend.callsOf("plugin:shell|open")).toEqual([{ path: "/home/op/Desktop" }, { path: "/home/op/Desktop" }]);
    expect(within(dialog).getAllByText("Folder tidak dapat dibuka otomatis. Buka lokasi ini secara manual: /home/op/Desktop")).toHaveLength(1);

    fireEvent.keyDown(within(dialog).getByRole("button", { name: "Tutup" }), { key: "Escape" });
    await advance(300);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(scannerInput()).toHaveFocus();
    await readerTypes("CARD0001");
    expect(backend.callsOf("evaluate_credential")).toHaveLength(1);
  });

  it.each([
    ["Belum ada catatan kehadiran di gate ini.", "Belum ada catatan kehadiran di gate ini."],
    [{ weird: true }, "Export gagal dijalankan."],
  ])("a failed export shows %j", async (failure, text) => {
    const backend = station();
    backend.fail("export_attendance", failure);
    await mount(backend);
    fireEvent.click(screen.getByRole("button", { name: "Export rekap kehadiran ke CSV" }));
    await advance(20);
    expect(screen.getByRole("dialog", { name: "Export gagal" })).toHaveTextContent(text);
    expect(screen.queryByRole("button", { name: "Buka folder" })).toBeNull();
    expect(liveRegion()).toHaveTextContent(`Export gagal: ${text}`);
  });
});
