import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RosterEntry, SourceProbe, SyncStatus } from "../ipc/types";
import { deferred, FakeBackend } from "../test/fakeBackend";
import { gateConfig, syncStatus } from "../test/fixtures";
import { DiagnosticsPanel, type DiagnosticsPanelProps } from "./DiagnosticsPanel";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = (name: string | RegExp) => fireEvent.click(button(name));
const panel = () => screen.getByRole("dialog", { name: "Diagnostik Access Sync" });
const errorSlot = () => screen.queryByRole("alert");

const person = (i: number, over: Partial<RosterEntry> = {}): RosterEntry => ({
  peserta_id: `P${i}`,
  name: `Peserta ${i}`,
  category: null,
  position: null,
  origin: null,
  accommodation: null,
  photo_available: i % 2 === 0,
  card_bound: true,
  ...over,
});

function station() {
  return new FakeBackend({
    get_data_dir_path: () => "/home/op/.local/share/gate/access-sync",
    get_audit_counts: () => ({ total: 12, unsynced: 0 }),
    get_gate_roster: () => [person(1, { card_bound: false }), person(2)],
  }).install();
}

function mount(status: SyncStatus | null = syncStatus(), over: Partial<DiagnosticsPanelProps> = {}) {
  const props: DiagnosticsPanelProps = {
    status,
    onStatusChange: vi.fn(),
    onOpenLog: vi.fn(),
    onSimulateScan: vi.fn(() => Promise.resolve()),
    onClearView: vi.fn(),
    onClose: vi.fn(),
    onDeviceReset: vi.fn(),
    ...over,
  };
  const view = render(<DiagnosticsPanel {...props} />);
  return { props, rerender: (s: SyncStatus) => view.rerender(<DiagnosticsPanel {...props} status={s} />) };
}

/** The value shown for a fact; `nth` picks among rows sharing a label. */
const fact = (label: string, nth = 0) => screen.getAllByText(label, { selector: "dt" })[nth].nextElementSibling as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-08-17T03:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("facts and loading", () => {
  it("shows the facts with their fall-backs and tones, and reloads when a sync attempt is recorded", async () => {
    const backend = station();
    backend.on("get_audit_counts", () => ({ total: 12345, unsynced: 0 }));
    const { rerender } = mount(
      syncStatus({
        scanner_state: "stale",
        gate_mode: "checkin_only",
        gate_checkin_start: "08:00",
        gate_checkout_start: "17:00",
        gate_date: null,
        repository_mirrors: ["git@m1:a.git", "https://m2/a.git"],
        last_repository_url: "git@m1:a.git",
        last_duration_seconds: 1.5,
        consecutive_failures: 2,
        telemetry_enabled: false,
        active_from_disk: true,
        last_error_category: "git",
        participant_count: 2000,
        acl_entry_count: 12500,
        photos_available: 999,
      }),
    );
    await advance(0);
    // Counts with Indonesian digit grouping.
    expect(fact("Peserta")).toHaveTextContent("2.000");
    expect(fact("Entri ACL")).toHaveTextContent("12.500");
    expect(fact("Foto tersedia")).toHaveTextContent("999");
    expect(fact("Mode")).toHaveTextContent("Check-in saja");
    expect(fact("Jadwal")).toHaveTextContent("08:00 → 17:00");
    expect(fact("Tanggal")).toHaveTextContent("—");
    expect(fact("Status scanner")).toHaveTextContent("Fail-closed");
    expect(fact("Status scanner")).toHaveClass("text-amber-600");
    expect(fact("Mirror cadangan").textContent).toBe("git@m1:a.git\nhttps://m2/a.git");
    expect(fact("Sumber terakhir").textContent).toBe("git@m1:a.git\n(mirror — server utama tidak terjangkau)");
    expect(fact("Durasi")).toHaveTextContent("1.50 detik");
    expect(fact("Kegagalan beruntun")).toHaveClass("text-amber-600");
    expect(fact("Audit lokal")).toHaveTextContent("12.345");
    expect(fact("Snapshot aktif")).toHaveTextContent("dari disk, belum dikonfirmasi server");
    expect(fact("Pelaporan")).toHaveTextContent("nonaktif");
    expect(fact("Interval", 1)).toHaveTextContent("30 detik");
    expect(panel()).toHaveTextContent("/home/op/.local/share/gate/access-sync");
    expect(button(/^Kegagalan terakhir: S-02/)).toHaveTextContent("Lihat log →");

    expect(backend.callsOf("get_gate_roster")).toHaveLength(1);
    rerender(syncStatus({ last_attempt_at: 1_700_000_100 }));
    await advance(0);
    expect(backend.callsOf("get_gate_roster")).toHaveLength(2);
    expect(screen.queryByText(/^Kegagalan terakhir/)).toBeNull();

    backend.fail("get_audit_counts", "Database lokal belum siap.");
    rerender(syncStatus({ last_attempt_at: 1_700_000_200 }));
    await advance(0);
    expect(errorSlot()).toHaveTextContent("Database lokal belum siap.");
    expect(fact("Audit lokal")).toHaveTextContent("12.345");
  });
});

describe("reporting actions", () => {
  it("with reporting off the heartbeat and the simulations are disabled, the attendance exchange is not", async () => {
    station();
    mount(syncStatus({ telemetry_enabled: false }));
    await advance(0);
    for (const name of ["Kirim heartbeat sekarang", "degraded", "offline", "error"]) expect(button(name)).toBeDisabled();
    expect(button("Sinkronkan kehadiran sekarang")).toBeEnabled();
  });

  it("sends, simulates one at a time and exchanges attendance, each with its result line", async () => {
    const backend = station();
    const simulation = deferred<unknown>();
    backend.on("send_telemetry_now", () => ({ sent: true, status_code: 202, status: "degraded" }));
    backend.on("simulate_telemetry", () => simulation.promise);
    backend.on("sync_attendance_now", () => ({
      pushed: 3,
      received: 5,
      ingested: { accepted: 4, revoked: 1, duplicate: 9, rejected: 0 },
      pending_after: 0,
      status_code: 200,
      skipped: null,
      error: null,
    }));
    mount();
    await advance(0);
    click("Kirim heartbeat sekarang");
    await advance(0);
    expect(screen.getByText('Terkirim — HTTP 202, status "degraded".')).toBeInTheDocument();

    click("offline");
    expect(backend.callsOf("simulate_telemetry")).toEqual([{ status: "offline" }]);
    expect(button("…")).toBeDisabled();
    expect(button("degraded")).toBeDisabled();
    simulation.reject("Telemetry gagal dikirim: connection refused");
    await advance(0);
    expect(screen.getByText("Gagal — Telemetry gagal dikirim: connection refused")).toBeInTheDocument();
    expect(button("offline")).toBeEnabled();

    click("Sinkronkan kehadiran sekarang");
    await advance(0);
    expect(screen.getByText("Terkirim 3, diterima 5 (baru 4, dibatalkan 1, ditolak 0). Tertunda 0.")).toBeInTheDocument();
    backend.fail("sync_attendance_now", "Database lokal belum siap.");
    click("Sinkronkan kehadiran sekarang");
    await advance(0);
    expect(screen.getByText("Gagal — Database lokal belum siap.")).toBeInTheDocument();
    expect(errorSlot()).toBeNull();
  });
});

describe("simulated scans", () => {
  it("lists the first 10 of the roster, refuses entries without a card, closes on success and reports a failure", async () => {
    const backend = station();
    backend.on("get_gate_roster", () => Array.from({ length: 25 }, (_, i) => person(i + 1, { card_bound: i !== 0 })));
    const scan = deferred<void>();
    const onSimulateScan = vi.fn(() => scan.promise);
    const { props } = mount(syncStatus(), { onSimulateScan });
    await advance(0);
    const list = within(screen.getByText("10 dari 25 peserta ditampilkan.").parentElement!).getAllByRole("button");
    expect(list).toHaveLength(10);
    expect(list[0]).toHaveTextContent("Tanpa kartu");
    expect(list[0]).toBeDisabled();
    expect(within(list[1]).getByTitle("Foto tersedia")).toBeInTheDocument();

    fireEvent.click(list[1]);
    expect(onSimulateScan).toHaveBeenCalledWith("P2");
    expect(list[1]).toHaveTextContent("…");
    expect(list[2]).toBeDisabled();
    scan.reject("Gate belum diprovisioning oleh administrator.");
    await advance(0);
    expect(errorSlot()).toHaveTextContent("Gate belum diprovisioning oleh administrator.");
    expect(props.onClose).not.toHaveBeenCalled();

    onSimulateScan.mockImplementation(() => Promise.resolve());
    fireEvent.click(list[2]);
    expect(errorSlot()).toBeNull();
    await advance(0);
    expect(props.onClose).toHaveBeenCalled();
  });

  it("an empty roster says so", async () => {
    station().on("get_gate_roster", () => []);
    mount();
    await advance(0);
    expect(screen.getByText("Belum ada peserta terdaftar pada gate ini.")).toBeInTheDocument();
  });
});

describe("sync actions", () => {
  it.each([
    ["busy", "[busy] Sinkronisasi sedang berjalan; coba lagi sebentar."],
    [null, "[error] Sinkronisasi sedang berjalan; coba lagi sebentar."],
  ])("a failed pass of category %j shows %j", async (category, text) => {
    station().on("sync_now", () => ({ success: false, activated: false, revision: null, error_category: category, error_message: "Sinkronisasi sedang berjalan; coba lagi sebentar." }));
    mount();
    await advance(0);
    click("Sinkronkan sekarang");
    await advance(0);
    expect(errorSlot()).toHaveTextContent(text);
  });

  it("sync now is held while the status reports a pass; purge, clear view and rollback share the busy flag", async () => {
    const backend = station();
    const purge = deferred<number>();
    backend.on("purge_simulated_scans", () => purge.promise);
    backend.on("rollback_snapshot", () => syncStatus({ last_result: "rolled-back" }));
    const { props, rerender } = mount(syncStatus({ syncing: true, has_previous_snapshot: true }));
    await advance(0);
    expect(button("Menyinkronkan…")).toBeDisabled();
    rerender(syncStatus({ has_previous_snapshot: true }));

    click("Rollback");
    expect(screen.getByText(/^Pulihkan snapshot sebelumnya\?/)).toBeInTheDocument();
    click("Hapus semua data simulasi");
    for (const name of ["Menyinkronkan…", "Rollback", "Ya, pulihkan", "Bersihkan tampilan tabel (view saja)"]) expect(button(name)).toBeDisabled();
    click("Batal");
    expect(screen.queryByText(/^Pulihkan snapshot sebelumnya\?/)).toBeNull();
    purge.resolve(4);
    await advance(0);
    expect(button("4 catatan simulasi dihapus")).toBeEnabled();

    click("Bersihkan tampilan tabel (view saja)");
    expect(props.onClearView).toHaveBeenCalledTimes(1);
    expect(button("Tampilan tabel dibersihkan — data tetap utuh")).toBeInTheDocument();

    backend.fail("rollback_snapshot", "Tidak ada snapshot sebelumnya yang bisa dipulihkan.");
    click("Rollback");
    click("Ya, pulihkan");
    await advance(0);
    expect(errorSlot()).toHaveTextContent("Tidak ada snapshot sebelumnya yang bisa dipulihkan.");
    expect(button("Ya, pulihkan")).toBeEnabled();
    backend.on("rollback_snapshot", () => syncStatus({ last_result: "rolled-back" }));
    click("Ya, pulihkan");
    await advance(0);
    expect(props.onStatusChange).toHaveBeenCalledWith(syncStatus({ last_result: "rolled-back" }));
    expect(screen.queryByText(/^Pulihkan snapshot sebelumnya\?/)).toBeNull();
    expect(errorSlot()).toBeNull();
  });

  it("the probe shows each source and warns when reachable sources serve different commits", async () => {
    const probe = (position: number, commit: string | null, over: Partial<SourceProbe> = {}): SourceProbe => ({
      url: `https://m${position}.invalid/a.git`,
      position,
      is_mirror: position > 0,
      transport: "https",
      reachable: commit !== null,
      elapsed_seconds: 0.234,
      commit,
      error: commit ? null : "Koneksi ditolak",
      ...over,
    });
    const backend = station();
    backend.on("probe_repository_sources", () => [probe(0, "a".repeat(40)), probe(1, null, { transport: "ssh" })]);
    mount();
    await advance(0);
    click("Uji semua sumber (utama + mirror)");
    expect(button("Menguji sumber…")).toBeDisabled();
    await advance(0);
    const [primary, mirror] = screen.getAllByText(/\.invalid\/a\.git$/).map((el) => el.parentElement!);
    expect(primary).toHaveTextContent("Utama · https0.2s");
    expect(primary).toHaveTextContent("tip aaaaaaaaaaaa…");
    expect(mirror).toHaveTextContent("Mirror 1 · sshgagal");
    expect(mirror).toHaveTextContent("Koneksi ditolak");
    expect(screen.queryByText(/menyajikan commit yang berbeda/)).toBeNull();

    backend.on("probe_repository_sources", () => [probe(0, "a".repeat(40)), probe(1, "b".repeat(40))]);
    click("Uji semua sumber (utama + mirror)");
    await advance(0);
    expect(screen.getByText(/^Sumber-sumber ini menyajikan commit yang berbeda/)).toBeInTheDocument();
  });
});

describe("recovery", () => {
  it("the device reset names the gate and the records, shows a refusal, and hands the new configuration on", async () => {
    const backend = station();
    const refusal =
      "Masih ada 3 dari 12 catatan kehadiran yang belum diekspor. Reset perangkat dibatalkan — ekspor dulu, catatan ini tidak ada salinannya di tempat lain.";
    backend.fail("reset_device", refusal);
    const { props } = mount(syncStatus({ gate_code: null, configured_gate_id: "gate-5" }));
    await advance(0);
    click("Reset sinkronisasi");
    expect(screen.getByText(/^Buang catatan ikatan revisi↔isi snapshot/)).toBeInTheDocument();
    click("Reset perangkat");
    expect(screen.queryByText(/^Buang catatan ikatan/)).toBeNull();
    const confirmation = screen.getByText(/^Lepas identitas gate/);
    expect(confirmation).toHaveTextContent(
      "Lepas identitas gate gate-5 dan hapus clone? Gate berhenti melayani sampai diprovisioning ulang, dan provisioning ulang butuh jaringan. Database kehadiran tidak dihapus (12 catatan).",
    );

    click("Ya, reset perangkat");
    expect(button("Memproses…")).toBeDisabled();
    await advance(0);
    expect(errorSlot()).toHaveTextContent(refusal);
    expect(props.onDeviceReset).not.toHaveBeenCalled();

    const after = gateConfig({ gate_id: null, gate_code: null, provisioned: false });
    backend.on("reset_device", () => after);
    click("Ya, reset perangkat");
    await advance(0);
    expect(props.onDeviceReset).toHaveBeenCalledWith(after);
  });

  it("the binding reset hands the new status on", async () => {
    const backend = station();
    backend.on("reset_sync_bindings", () => syncStatus({ consecutive_failures: 0 }));
    const { props } = mount(syncStatus({ consecutive_failures: 3 }));
    await advance(0);
    click("Reset sinkronisasi");
    click("Ya, reset");
    await advance(0);
    expect(props.onStatusChange).toHaveBeenCalledWith(syncStatus({ consecutive_failures: 0 }));
    expect(screen.queryByText(/^Buang catatan ikatan/)).toBeNull();
  });
});
