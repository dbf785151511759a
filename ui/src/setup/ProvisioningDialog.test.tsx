import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GateConfigView, GateDiscovery } from "../ipc/types";
import type { IpcArgs } from "../ipc/transport";
import { FakeBackend } from "../test/fakeBackend";
import { diskSource, gateConfig, gateInfo, seedResult } from "../test/fixtures";
import { ProvisioningDialog } from "./ProvisioningDialog";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = (name: string | RegExp) => fireEvent.click(button(name));
const field = (label: string) => screen.getByRole(label === "Interval Sinkronisasi (detik)" ? "spinbutton" : "textbox", { name: label });
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
/** The button beside a field: its single-field save, or the manual id's save. */
const saveOf = (label: string) => field(label).parentElement!.nextElementSibling as HTMLButtonElement;

const east = gateInfo("5", { code: "T9CP6P86", name: "Gerbang Utama Timur" });
const west = gateInfo("6", { code: "K2MM0Q11", name: "Gerbang Utama Barat" });
const vip = gateInfo("T9CP", { code: "VVIP0001", name: "Pintu VIP" });
const discovery: GateDiscovery = { revision: "rev-2024-08-17-0003", commit: "e".repeat(40), gates: [east, west, vip] };
const NO_GATE = gateConfig({ gate_id: null, gate_code: null, provisioned: false });

function station(config: GateConfigView = gateConfig()) {
  return new FakeBackend({
    get_gate_config: () => config,
    detect_disk_sources: () => [],
    discover_gates: () => discovery,
    seed_from_disk: () => seedResult(),
    set_gate_config: (a: IpcArgs) => gateConfig({ gate_id: String(a.gateId), gate_code: (a.gateCode as string | null) ?? null }),
  }).install();
}

async function mount(backend: FakeBackend) {
  const onProvisioned = vi.fn();
  const onCancel = vi.fn();
  render(<ProvisioningDialog onProvisioned={onProvisioned} onCancel={onCancel} />);
  await advance(0);
  return { backend, onProvisioned, onCancel };
}

const submit = () => button(/^(Cari Gate|Simpan & Sinkronkan|Menyimpan…)$/);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-08-17T03:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("gate lookup", () => {
  it("finds the stored code in any case, lists name matches, and misses a code's start", async () => {
    const backend = station(gateConfig({ gate_code: "t9cp6p86", has_ssh_key: true }));
    const { onProvisioned } = await mount(backend);
    expect(field("Kode Gate")).toHaveValue("t9cp6p86");
    expect(submit()).toHaveTextContent("Cari Gate");
    click("Cari");
    await advance(0);
    expect(backend.callsOf("discover_gates")).toEqual([
      {
        repositoryUrl: "https://example.invalid/access-sync.git",
        repositoryMirrors: [],
        sshPrivateKey: "",
        sshKeyPassphrase: "",
        localOnly: false,
      },
    ]);
    expect(screen.getByText("Pastikan ini gate tempat mesin dipasang sebelum menyimpan.")).toBeInTheDocument();
    expect(submit()).toHaveTextContent("Simpan & Sinkronkan");

    type("Kode Gate", "T9CP6");
    expect(screen.getByText(/tidak ditemukan/)).toHaveTextContent(
      "Kode T9CP6 tidak ditemukan pada snapshot revisi rev-2024-08-… (3 gate). Periksa kembali kode dari administrator.",
    );
    type("Kode Gate", "t9cp");
    expect(screen.getByText("1 gate cocok — pilih untuk melanjutkan:")).toBeInTheDocument();
    type("Kode Gate", "utama");
    expect(screen.getByText("2 gate cocok — pilih salah satu:")).toBeInTheDocument();
    expect(submit()).toHaveTextContent("Cari Gate");
    click(/Gerbang Utama Barat/);
    expect(screen.queryByText("2 gate cocok — pilih salah satu:")).toBeNull();

    fireEvent.click(submit());
    await advance(0);
    expect(backend.callsOf("set_gate_config")).toEqual([
      {
        gateId: "6",
        gateCode: "K2MM0Q11",
        repositoryUrl: "https://example.invalid/access-sync.git",
        repositoryMirrors: [],
        sshPrivateKey: null,
        sshKeyPassphrase: null,
        pollIntervalSeconds: 60,
        deferSync: false,
      },
    ]);
    expect(onProvisioned).toHaveBeenCalledWith(gateConfig({ gate_id: "6", gate_code: "K2MM0Q11" }));
  });

  it("editing the URL drops the lookup; a refused lookup shows the backend's text", async () => {
    const backend = station();
    await mount(backend);
    click("Cari");
    await advance(0);
    expect(submit()).toHaveTextContent("Simpan & Sinkronkan");
    type("URL Repository", "");
    expect(submit()).toHaveTextContent("Cari Gate");
    expect(screen.queryByText(/Gerbang Utama Timur/)).toBeNull();
    backend.fail("discover_gates", "URL repository tidak boleh kosong.");
    click("Cari");
    await advance(0);
    expect(screen.getByRole("alert")).toHaveTextContent("URL repository tidak boleh kosong.");
  });
});

describe("settings", () => {
  it("a station without a code opens with its id in the manual field; the interval field falls back to 60 and guards the form", async () => {
    const backend = station(gateConfig({ gate_id: "5", gate_code: null, poll_interval_seconds: 120 }));
    await mount(backend);
    expect(field("Kode Gate")).toHaveValue("");
    expect(field("ID gate manual")).toHaveValue("5");
    expect(submit()).toBeDisabled();

    const interval = field("Interval Sinkronisasi (detik)");
    expect(interval).toHaveValue(120);
    fireEvent.change(interval, { target: { value: "" } });
    expect(interval).toHaveValue(60);
    fireEvent.change(interval, { target: { value: "5" } });
    expect(interval).toHaveValue(5);

    type("Kode Gate", "utama");
    fireEvent.click(submit());
    await advance(0);
    expect(backend.callsOf("discover_gates")).toHaveLength(0);
    click("Cari");
    await advance(0);
    expect(backend.callsOf("discover_gates")).toHaveLength(1);

    fireEvent.click(saveOf("ID gate manual"));
    await advance(0);
    expect(backend.callsOf("set_gate_config")[0]).toMatchObject({ gateId: "5", gateCode: null, pollIntervalSeconds: 5 });
  });

  it("saves the URL or the mirrors alone, marking only the field saved last", async () => {
    const backend = station(gateConfig({ gate_id: "5", gate_code: "T9CP6P86", repository_mirrors: ["git@m1:a.git"] }));
    await mount(backend);
    const urlSave = saveOf("URL Repository");
    const mirrorSave = saveOf("Mirror Cadangan (opsional)");
    type("URL Repository", " https://baru.invalid/a.git ");
    fireEvent.click(urlSave);
    await advance(0);
    expect(urlSave).toHaveTextContent("Tersimpan ✓");
    await advance(1000);
    type("Mirror Cadangan (opsional)", "  \n");
    fireEvent.click(mirrorSave);
    await advance(0);
    expect(backend.callsOf("set_gate_config")).toEqual([
      { gateId: "5", gateCode: "T9CP6P86", repositoryUrl: "https://baru.invalid/a.git", repositoryMirrors: null, sshPrivateKey: null, sshKeyPassphrase: null, pollIntervalSeconds: null, deferSync: null },
      { gateId: "5", gateCode: "T9CP6P86", repositoryUrl: null, repositoryMirrors: [], sshPrivateKey: null, sshKeyPassphrase: null, pollIntervalSeconds: null, deferSync: null },
    ]);
    expect(urlSave).toHaveTextContent("Simpan");
    expect(mirrorSave).toHaveTextContent("Tersimpan ✓");
    await advance(1000);
    expect(mirrorSave).toHaveTextContent("Tersimpan ✓");
    await advance(1000);
    expect(mirrorSave).toHaveTextContent("Simpan");
  });

  it("without a stored gate id the single-field saves are off and say why", async () => {
    await mount(station(NO_GATE));
    for (const b of [saveOf("URL Repository"), saveOf("Mirror Cadangan (opsional)")]) {
      expect(b).toBeDisabled();
      expect(b).toHaveAttribute("title", "Mesin belum diprovisioning — simpan lewat tombol utama.");
    }
  });

  it("replacing the stored key with nothing removes it and leaves the passphrase alone", async () => {
    const backend = station(gateConfig({ has_ssh_key: true }));
    await mount(backend);
    expect(screen.getByText("Kunci tersimpan di mesin ini.")).toBeInTheDocument();
    click("Ganti");
    type("Private Key SSH", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
    click("Batal — pertahankan kunci lama");
    expect(screen.getByText("Kunci tersimpan di mesin ini.")).toBeInTheDocument();
    click("Ganti");
    expect(field("Private Key SSH")).toHaveValue("");
    click("Cari");
    await advance(0);
    fireEvent.click(submit());
    await advance(0);
    expect(backend.callsOf("set_gate_config")[0]).toMatchObject({ sshPrivateKey: "", sshKeyPassphrase: null });
  });
});

describe("offline activation from a disk", () => {
  it("reads the gates from the copy, saves deferred, activates, and retries the activation after a failure", async () => {
    const backend = station(NO_GATE);
    backend.on("detect_disk_sources", () => [
      diskSource("/media/op/FLASHDISK/access-sync.git", { hasConfiguredGate: false }),
      diskSource("/media/op/OLD", { volumeLabel: "OLD", matchesActive: true, removable: false }),
    ]);
    const { onProvisioned } = await mount(backend);
    expect(screen.getByText("Gate mesin ini tidak ada pada disk tersebut.")).toBeInTheDocument();
    expect(screen.getByText("Sudah sama dengan snapshot yang aktif.")).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button", { name: "Muat" })[0]);
    await advance(0);
    expect(screen.getByText(/^Objek tersalin dari FLASHDISK/)).toHaveTextContent(
      "Objek tersalin dari FLASHDISK — revisi rev-2024-08-… (clone baru). Tekan Cari untuk memilih gate.",
    );
    fireEvent.click(screen.getByRole("checkbox"));
    expect(screen.getByText("Aktivasi berjalan setelah gate dipilih dan disimpan.")).toBeInTheDocument();

    type("Kode Gate", "vvip0001");
    click("Cari");
    await advance(0);
    expect(backend.callsOf("discover_gates")).toEqual([
      { repositoryUrl: null, repositoryMirrors: null, sshPrivateKey: null, sshKeyPassphrase: null, localOnly: true },
    ]);
    expect(screen.getByText(/dibaca dari salinan disk \(revisi rev-2024-08-…\)\. Isinya sesuai keadaan saat disk dibuat/)).toBeInTheDocument();

    backend.fail("seed_from_disk", "Sinkronisasi sedang berjalan; coba lagi sebentar.");
    fireEvent.click(submit());
    await advance(0);
    expect(backend.callsOf("set_gate_config")[0]).toMatchObject({ gateId: "T9CP", gateCode: "VVIP0001", deferSync: true });
    expect(screen.getByRole("alert")).toHaveTextContent("Sinkronisasi sedang berjalan; coba lagi sebentar.");
    expect(onProvisioned).not.toHaveBeenCalled();
    // The saved gate is the one a single-field save now names.
    fireEvent.click(saveOf("Mirror Cadangan (opsional)"));
    await advance(0);
    expect(backend.callsOf("set_gate_config")[1]).toMatchObject({ gateId: "T9CP", gateCode: "VVIP0001" });

    backend.on("seed_from_disk", () => seedResult({ activated: true }));
    fireEvent.click(submit());
    await advance(0);
    expect(backend.callsOf("set_gate_config")).toHaveLength(3);
    expect(backend.callsOf("seed_from_disk").at(-1)).toEqual({ path: "/media/op/FLASHDISK/access-sync.git", activate: true });
    expect(onProvisioned).toHaveBeenCalledWith(gateConfig({ gate_id: "T9CP", gate_code: "VVIP0001" }));
  });
});
