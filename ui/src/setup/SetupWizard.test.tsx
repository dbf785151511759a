import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GateConfigView, GateDiscovery, SyncStatus } from "../ipc/types";
import type { IpcArgs } from "../ipc/transport";
import { deferred, FakeBackend } from "../test/fakeBackend";
import { diskSource, gateConfig, gateInfo, seedResult, syncStatus } from "../test/fixtures";
import { SetupWizard } from "./SetupWizard";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const button = (name: string | RegExp) => screen.getByRole("button", { name });

const NOW = Date.UTC(2024, 7, 17, 3, 0, 0);
const east = gateInfo("5", { code: "T9CP6P86", name: "Gerbang Utama Timur", location: "Hall A" });
const west = gateInfo("6", { code: "K2MM0Q11", name: "Gerbang Utama Barat", location: "Hall B" });
const vip = gateInfo("vip", { code: "VVIP0001", name: "Pintu VIP", location: "Hall A" });
const discovery: GateDiscovery = { revision: "rev-2024-08-17-0003", commit: "e".repeat(40), gates: [east, west, vip] };

const fresh = gateConfig({
  gate_id: null,
  gate_code: null,
  provisioned: false,
  repository_url: "https://git.example.invalid/access-sync.git",
  repository_mirrors: ["git@mirror.invalid:access-sync.git"],
});
const waiting = syncStatus({ scanner_state: "empty", configured_gate_id: "5", last_attempt_at: null, last_success_at: null });

function station(over: { config?: GateConfigView; status?: () => SyncStatus } = {}) {
  return new FakeBackend({
    get_gate_config: () => over.config ?? fresh,
    detect_disk_sources: () => [],
    discover_gates: () => discovery,
    seed_from_disk: () => seedResult(),
    set_gate_config: (a: IpcArgs) => gateConfig({ gate_id: String(a.gateId), gate_code: (a.gateCode as string | null) ?? null }),
    get_sync_status: over.status ?? (() => waiting),
  }).install();
}

async function mount(backend: FakeBackend) {
  const onDone = vi.fn();
  const onCancel = vi.fn();
  const { unmount } = render(<SetupWizard onDone={onDone} onCancel={onCancel} />);
  await advance(0);
  return { backend, onDone, onCancel, unmount };
}

/** From the Mode step of an online wizard to the Gate step, its discovery answered. */
async function toGateStep() {
  click("Lanjut");
  click("Lanjut");
  await advance(0);
}

/** Picks a gate on the Gate step, moves on and saves. */
async function pickAndSave(gate: RegExp) {
  click(gate);
  click("Lanjut");
  click("Simpan & Sinkronkan");
  await advance(0);
}

const stepCount = () => screen.getByText(/langkah sampai gate siap memindai\.$/).textContent;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("mode and navigation", () => {
  it("an attached disk switches to the disk mode; Online chosen by hand stays, with four steps", async () => {
    const backend = station();
    backend.on("detect_disk_sources", () => [diskSource("/media/op/FLASHDISK/access-sync.git")]);
    await mount(backend);
    expect(stepCount()).toBe("5 langkah sampai gate siap memindai.");
    expect(button(/^Pakai flashdisk untuk data awal/)).toHaveAttribute("aria-pressed", "true");
    expect(button(/^Pakai flashdisk/)).toHaveTextContent("1 disk berisi snapshot terdeteksi.");

    click(/^Online/);
    expect(stepCount()).toBe("4 langkah sampai gate siap memindai.");
    act(() => backend.emit("access-sync://disk", [diskSource("/media/a"), diskSource("/media/b")]));
    expect(stepCount()).toBe("4 langkah sampai gate siap memindai.");
    expect(button(/^Online/)).toHaveAttribute("aria-pressed", "true");

    click("Lanjut");
    expect(screen.getByText("Server utama")).toBeInTheDocument();
    click("Lanjut");
    expect(screen.getByLabelText("Kode atau Nama Gate")).toBeInTheDocument();
    click("Kembali");
    expect(screen.getByText("Server utama")).toBeInTheDocument();
  });

  it("a disk arriving on a later step adds the Disk step; a broken disk does not count", async () => {
    const backend = station();
    await mount(backend);
    expect(button(/^Pakai flashdisk/)).toHaveTextContent("Belum ada disk terdeteksi");
    click("Lanjut");
    act(() => backend.emit("access-sync://disk", [diskSource("/media/x", { error: "Repository di disk tidak memuat commit apa pun." })]));
    expect(stepCount()).toBe("4 langkah sampai gate siap memindai.");
    act(() => backend.emit("access-sync://disk", [diskSource("/media/x", { volumeLabel: "DATA" })]));
    expect(stepCount()).toBe("5 langkah sampai gate siap memindai.");
    click("Lanjut");
    expect(screen.getByText(/Pilih disk yang membawa snapshot/)).toBeInTheDocument();
    expect(screen.getByText("DATA")).toBeInTheDocument();
  });

  it("a failed configuration load shows its text, leaves the fields empty and still enables Lanjut", async () => {
    const backend = station();
    backend.fail("get_gate_config", "poisoned lock: another task failed inside");
    await mount(backend);
    expect(screen.getByRole("alert")).toHaveTextContent("poisoned lock: another task failed inside");
    expect(button("Lanjut")).toBeEnabled();
    click("Lanjut");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("(belum diisi)")).toBeInTheDocument();
  });

  it("Escape and the close button cancel", async () => {
    const { onCancel } = await mount(station());
    fireEvent.keyDown(button(/^Online/), { key: "Escape" });
    click("Tutup pemasangan");
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});

describe("online provisioning", () => {
  it("discovers from the server with the typed settings and selects the stored gate by its code", async () => {
    const backend = station({ config: { ...fresh, gate_id: "5", gate_code: "t9cp6p86", has_ssh_key: true } });
    await mount(backend);
    click("Lanjut");
    click("Ubah pengaturan server");
    expect(screen.getByText("Kunci sudah tersimpan di mesin ini. Kosongkan untuk mempertahankannya.")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("URL Repository"), { target: { value: "  https://other.invalid/a.git " } });
    fireEvent.change(screen.getByLabelText("Mirror Cadangan (opsional)"), { target: { value: "git@m1:a.git\n\n  https://m2/a.git \n" } });
    fireEvent.change(screen.getByLabelText("Passphrase kunci"), { target: { value: "rahasia" } });
    click("Lanjut");
    await advance(0);

    expect(backend.callsOf("discover_gates")).toEqual([
      {
        repositoryUrl: "https://other.invalid/a.git",
        repositoryMirrors: ["git@m1:a.git", "https://m2/a.git"],
        sshPrivateKey: "",
        sshKeyPassphrase: "rahasia",
        localOnly: false,
      },
    ]);
    expect(screen.getByText("Pastikan ini gate tempat mesin dipasang sebelum melanjutkan. Pilih gate lain di bawah bila keliru.")).toBeInTheDocument();
    expect(screen.getByText("1 dari 3 gate cocok:")).toBeInTheDocument();
    expect(button(/Gerbang Utama Timur/)).toHaveAttribute("aria-pressed", "true");
    expect(button("Lanjut")).toBeEnabled();

    // Leaving and coming back does not discover again.
    click("Kembali");
    click("Lanjut");
    await advance(0);
    expect(backend.callsOf("discover_gates")).toHaveLength(1);
  });

  it.each([
    ["utama", "2 dari 3 gate cocok:", 2],
    ["hall a", "2 dari 3 gate cocok:", 2],
    ["", "3 gate tersedia — pilih tempat mesin ini dipasang:", 3],
  ])("query %j lists the gates and selects none, also after Muat ulang", async (query, heading, listed) => {
    const backend = station();
    await mount(backend);
    await toGateStep();
    fireEvent.change(screen.getByLabelText("Kode atau Nama Gate"), { target: { value: query } });
    click("Muat ulang");
    await advance(0);
    expect(backend.callsOf("discover_gates")).toHaveLength(2);
    expect(screen.getByText(heading)).toBeInTheDocument();
    const list = within(screen.getByRole("list", { name: "Daftar gate" })).getAllByRole("button");
    expect(list).toHaveLength(listed);
    expect(list.every((b) => b.getAttribute("aria-pressed") === "false")).toBe(true);
    expect(button("Lanjut")).toBeDisabled();
  });

  it("a query without matches says so; a failed lookup shows the backend's text", async () => {
    const backend = station();
    await mount(backend);
    await toGateStep();
    fireEvent.change(screen.getByLabelText("Kode atau Nama Gate"), { target: { value: " zzz " } });
    expect(screen.getByText(/Tidak ada gate yang cocok dengan/)).toHaveTextContent("Tidak ada gate yang cocok dengan zzz dari 3 gate pada snapshot ini.");

    backend.fail("discover_gates", "URL repository tidak boleh kosong.");
    click("Muat ulang");
    await advance(0);
    expect(screen.getByRole("alert")).toHaveTextContent("URL repository tidak boleh kosong.");
    expect(screen.getByText(/Tidak ada gate yang cocok dengan/)).toBeInTheDocument();
  });

  it("saves without deferring, keeps the stored key, waits for the first sync and opens the console", async () => {
    let polls = 0;
    const backend = station({ status: () => (++polls < 3 ? waiting : syncStatus({ configured_gate_id: "5" })) });
    const { onDone } = await mount(backend);
    await toGateStep();
    await pickAndSave(/Gerbang Utama Barat/);
    expect(backend.callsOf("set_gate_config")).toEqual([
      {
        gateId: "6",
        gateCode: "K2MM0Q11",
        repositoryUrl: "https://git.example.invalid/access-sync.git",
        repositoryMirrors: ["git@mirror.invalid:access-sync.git"],
        sshPrivateKey: null,
        sshKeyPassphrase: null,
        pollIntervalSeconds: null,
        deferSync: false,
      },
    ]);
    expect(screen.getByText("Gate tersimpan. Menunggu sinkronisasi pertama selesai…")).toBeInTheDocument();
    expect(button("Kembali")).toBeDisabled();
    await advance(1600);
    expect(polls).toBe(3);
    expect(screen.getByText("Gate siap. Snapshot tervalidasi dan pemindaian sudah bisa dilayani.")).toBeInTheDocument();
    click("Buka Konsol");
    expect(onDone).toHaveBeenCalledWith(gateConfig({ gate_id: "6", gate_code: "K2MM0Q11" }));
  });

  it("a failed first pass after the save is reported and the console stays reachable", async () => {
    const backend = station({
      status: () => ({ ...waiting, last_attempt_at: NOW / 1000 + 2, last_error_category: "git", last_error_message: "Server tidak dapat dihubungi." }),
    });
    const { onDone } = await mount(backend);
    await toGateStep();
    await pickAndSave(/Gerbang Utama Barat/);
    expect(screen.getByText("Gate tersimpan, tetapi sinkronisasi pertama gagal: Server tidak dapat dihubungi.")).toBeInTheDocument();
    expect(screen.getByText(/Gate akan terus mencoba sendiri di latar belakang/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Aktifkan langsung dari disk" })).toBeNull();
    click("Lanjut ke konsol");
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("a refused save shows the text and saves nothing in the wizard", async () => {
    const backend = station();
    backend.fail("set_gate_config", "URL repository harus menggunakan HTTPS atau SSH.");
    await mount(backend);
    await toGateStep();
    await pickAndSave(/Pintu VIP/);
    expect(screen.getByRole("alert")).toHaveTextContent("URL repository harus menggunakan HTTPS atau SSH.");
    expect(button("Simpan & Sinkronkan")).toBeEnabled();
    expect(backend.callsOf("get_sync_status")).toHaveLength(0);
  });
});

describe("provisioning from a disk", () => {
  const flash = diskSource("/media/op/FLASHDISK/access-sync.git", { volumeLabel: "FLASHDISK" });

  async function copyAndPick(backend: FakeBackend) {
    backend.on("detect_disk_sources", () => [flash, diskSource("/media/op/OLD", { volumeLabel: "OLD", error: "Repository di disk tidak dapat dibuka: x" })]);
    const mounted = await mount(backend);
    click("Lanjut");
    click("Lanjut");
    const [copyFlash, copyOld] = screen.getAllByRole("button", { name: "Muat" });
    expect(copyOld).toBeDisabled();
    fireEvent.click(copyFlash);
    expect(screen.getAllByRole("button", { name: /^(Muat|Menyalin…)$/ }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await advance(0);
    expect(backend.callsOf("seed_from_disk")).toEqual([{ path: flash.path, activate: false }]);
    expect(screen.getByText("Objek tersalin dari FLASHDISK — revisi rev-2024-08-…. Lanjut untuk memilih gate.")).toBeInTheDocument();
    click("Lanjut");
    await advance(0);
    return mounted;
  }

  it("lists the gates from the copy, saves deferred and activates the copy, closing without the ready view", async () => {
    const backend = station();
    const { onDone } = await copyAndPick(backend);
    expect(backend.callsOf("discover_gates")).toEqual([
      { repositoryUrl: null, repositoryMirrors: null, sshPrivateKey: null, sshKeyPassphrase: null, localOnly: true },
    ]);
    expect(screen.getByText("Server tidak dapat dihubungi, jadi daftar gate ini dibaca dari salinan disk (revisi rev-2024-08-…).")).toBeInTheDocument();
    await pickAndSave(/Pintu VIP/);
    expect(backend.callsOf("set_gate_config")[0]).toMatchObject({ gateId: "vip", deferSync: true });
    expect(backend.callsOf("seed_from_disk").at(-1)).toEqual({ path: flash.path, activate: true });
    expect(onDone).toHaveBeenCalledWith(gateConfig({ gate_id: "vip", gate_code: "VVIP0001" }));
    expect(screen.queryByText(/Gate siap/)).toBeNull();
    expect(backend.callsOf("get_sync_status")).toHaveLength(0);
  });

  it("a failed activation is silent, the next failed pass offers the activation again, which closes the wizard", async () => {
    let attemptAt: number | null = null;
    const backend = station({ status: () => ({ ...waiting, last_attempt_at: attemptAt, last_error_category: "git", last_error_message: "Jaringan tidak tersedia." }) });
    const { onDone } = await copyAndPick(backend);
    click(/Pintu VIP/);
    click("Lanjut");
    backend.fail("seed_from_disk", "Gate ini tidak ada pada snapshot.");
    click("Simpan & Sinkronkan");
    await advance(0);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Gate tersimpan. Mengaktifkan snapshot dari disk…")).toBeInTheDocument();
    expect(screen.getByText("FLASHDISK").tagName).toBe("STRONG");

    await advance(4000);
    expect(screen.getByText("Gate tersimpan. Mengaktifkan snapshot dari disk…")).toBeInTheDocument();
    attemptAt = NOW / 1000 + 30;
    await advance(800);
    expect(screen.getByText("Gate tersimpan, tetapi sinkronisasi pertama gagal: Jaringan tidak tersedia.")).toBeInTheDocument();

    click("Aktifkan langsung dari disk");
    await advance(0);
    expect(screen.getByRole("alert")).toHaveTextContent("Gate ini tidak ada pada snapshot.");
    expect(onDone).not.toHaveBeenCalled();

    backend.on("seed_from_disk", () => seedResult({ activated: true }));
    click("Aktifkan langsung dari disk");
    await advance(0);
    expect(backend.callsOf("seed_from_disk").at(-1)).toEqual({ path: flash.path, activate: true });
    expect(onDone).toHaveBeenCalledWith(gateConfig({ gate_id: "vip", gate_code: "VVIP0001" }));
  });

  it("in mode online an earlier copy is the fallback when the server fails", async () => {
    const backend = station();
    backend.on("detect_disk_sources", () => [flash]);
    await mount(backend);
    click("Lanjut");
    click("Lanjut");
    click("Muat");
    await advance(0);
    click("Kembali");
    click("Kembali");
    click(/^Online/);
    backend.on("discover_gates", (a) => (a.localOnly ? discovery : Promise.reject("Server tidak dapat dihubungi.")));
    click("Lanjut");
    click("Lanjut");
    await advance(0);
    expect(backend.callsOf("discover_gates").map((a) => a.localOnly)).toEqual([false, true]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(/dibaca dari salinan disk/)).toBeInTheDocument();
  });

  it("a typed path is inspected trimmed, copied from, and editing it drops the result", async () => {
    const backend = station();
    backend.on("inspect_disk_path", (a) => diskSource(String(a.path), { volumeLabel: "data", bare: false, participantCount: 12500, gateCount: 4 }));
    await mount(backend);
    click(/^Isi path folder repository sendiri/);
    click("Lanjut");
    click("Lanjut");
    const field = screen.getByLabelText("Path repository");
    expect(field).toHaveFocus();
    expect(button("Periksa")).toBeDisabled();
    fireEvent.change(field, { target: { value: "  /srv/salinan/access-sync  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await advance(0);
    expect(backend.callsOf("inspect_disk_path")).toEqual([{ path: "/srv/salinan/access-sync" }]);
    expect(screen.getByText("working")).toBeInTheDocument();
    expect(screen.getByText("Revisi rev-2024-08-… · 12.500 peserta · 4 gate")).toBeInTheDocument();
    click("Muat");
    await advance(0);
    expect(backend.callsOf("seed_from_disk")).toEqual([{ path: "/srv/salinan/access-sync", activate: false }]);
    fireEvent.change(field, { target: { value: "/srv/lain" } });
    expect(screen.queryByText("working")).toBeNull();
  });

  it("an activation that succeeds after the wizard was closed still hands the configuration on", async () => {
    const backend = station();
    const { onDone, onCancel, unmount } = await copyAndPick(backend);
    click(/Pintu VIP/);
    click("Lanjut");
    const activation = deferred<unknown>();
    backend.on("seed_from_disk", () => activation.promise);
    click("Simpan & Sinkronkan");
    await advance(0);
    click("Tutup pemasangan");
    expect(onCancel).toHaveBeenCalled();
    unmount();
    activation.resolve(seedResult({ activated: true }));
    await advance(0);
    expect(onDone).toHaveBeenCalledWith(gateConfig({ gate_id: "vip", gate_code: "VVIP0001" }));
  });
});
