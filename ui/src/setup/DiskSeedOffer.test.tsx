import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeBackend } from "../test/fakeBackend";
import { diskSource, seedResult, syncStatus } from "../test/fixtures";
import { DiskSeedOffer } from "./DiskSeedOffer";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const banner = () => screen.queryByRole("region", { name: "Disk sinkronisasi" });

const first = diskSource("/media/op/SATU/access-sync.git", { volumeLabel: "SATU", participantCount: 12500, generatedAt: "bukan tanggal" });
const second = diskSource("/media/op/DUA/access-sync.git", { volumeLabel: "DUA", commit: "d".repeat(40) });

function station() {
  return new FakeBackend({
    detect_disk_sources: () => [diskSource("/media/op/AKTIF", { matchesActive: true }), first, second],
    seed_from_disk: () => seedResult(),
    sync_now: () => ({ success: false, activated: false, revision: null, error_category: "git", error_message: "gagal" }),
    verify_admin_password: ({ password }) => password === "rahasia",
  }).install();
}

async function enterPassword(password: string) {
  const field = screen.getByPlaceholderText("Password");
  fireEvent.change(field, { target: { value: password } });
  fireEvent.submit(field.closest("form")!);
  await advance(0);
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-08-17T03:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("disk seeding offer", () => {
  it("offers the first qualifying disk; Abaikan moves on; the same path with a new commit comes back", async () => {
    const backend = station();
    render(<DiskSeedOffer status={syncStatus({ active_revision: "rev-2024-08-01-0001" })} />);
    await advance(0);
    expect(banner()).toHaveTextContent("Disk sinkronisasi terdeteksi — SATU");
    expect(banner()).toHaveTextContent("Revisi rev-2024-08-… · 12.500 peserta");
    expect(banner()).not.toHaveTextContent("dibuat");
    expect(banner()).toHaveTextContent("Snapshot aktif sekarang: rev-2024-08-… Menerapkan hanya menyalin objek dari disk");

    click("Abaikan");
    expect(banner()).toHaveTextContent("Disk sinkronisasi terdeteksi — DUA");
    expect(banner()).toHaveTextContent(/ · dibuat /);
    click("Abaikan");
    expect(banner()).toBeNull();

    act(() => backend.emit("access-sync://disk", [{ ...first, commit: "f".repeat(40) }]));
    expect(banner()).toHaveTextContent("SATU");
    expect(backend.callsOf("seed_from_disk")).toHaveLength(0);
  });

  it("applies behind the password: a copy without activation, then a sync pass; the disk is set aside afterwards", async () => {
    const backend = station();
    const copy = deferred<unknown>();
    backend.on("seed_from_disk", () => copy.promise);
    render(<DiskSeedOffer status={null} />);
    await advance(0);
    expect(banner()).toHaveTextContent("Gate ini belum menyajikan snapshot apa pun.");

    click("Terapkan");
    expect(screen.getByRole("dialog", { name: "Terapkan snapshot dari disk" })).toHaveTextContent(
      "Objek dari disk akan disalin ke mesin ini, lalu sinkronisasi dijalankan seperti biasa. URL repository tidak berubah.",
    );
    await enterPassword("salah");
    expect(screen.getByText("Password salah.")).toBeInTheDocument();
    // The list changing while the password is asked does not change what is applied.
    act(() => backend.emit("access-sync://disk", [second, first]));
    await enterPassword("rahasia");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Menerapkan…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Abaikan" })).toBeDisabled();
    copy.resolve(seedResult());
    await advance(0);
    expect(backend.callsOf("seed_from_disk")).toEqual([{ path: first.path, activate: false }]);
    expect(backend.callsOf("sync_now")).toHaveLength(1);
    expect(banner()).toHaveTextContent("Disk sinkronisasi terdeteksi — DUA");
  });

  it("a refused copy shows its text and keeps offering the disk; cancelling the password changes nothing", async () => {
    const backend = station();
    backend.fail("seed_from_disk", "Sinkronisasi sedang berjalan; coba lagi sebentar.");
    render(<DiskSeedOffer status={null} />);
    await advance(0);
    click("Terapkan");
    await enterPassword("rahasia");
    expect(banner()).toHaveTextContent("Sinkronisasi sedang berjalan; coba lagi sebentar.");
    expect(banner()).toHaveTextContent("SATU");
    expect(backend.callsOf("sync_now")).toHaveLength(0);

    click("Terapkan");
    click("Batal");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.callsOf("seed_from_disk")).toHaveLength(1);
    expect(banner()).toHaveTextContent("SATU");
  });
});
