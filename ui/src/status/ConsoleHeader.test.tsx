import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { FakeBackend } from "../test/fakeBackend";
import { syncStatus } from "../test/fixtures";
import { ConsoleHeader } from "./ConsoleHeader";

const flush = () => act(async () => undefined);

it("the revision chip lists the server's recent snapshots afresh on each hover", async () => {
  const now = Math.floor(Date.now() / 1000);
  const backend = new FakeBackend({
    recent_snapshot_commits: () => [
      { commit: "a".repeat(40), revision: "rev-2024-08-01-0001", subject: "", timestamp: now - 7200 },
      { commit: "c".repeat(40), revision: null, subject: "", timestamp: now - 30 },
    ],
  }).install();
  render(<ConsoleHeader status={syncStatus()} onExport={vi.fn()} exporting={false} />);
  const chip = screen.getByLabelText("Revisi snapshot aktif rev-2024. Arahkan kursor untuk melihat snapshot terbaru dari server.");
  fireEvent.mouseEnter(chip);
  expect(screen.getByText("Membaca riwayat…")).toBeInTheDocument();
  await flush();
  expect(screen.getByText("aktif")).toBeInTheDocument();
  expect(screen.getByText("2 jam lalu")).toBeInTheDocument();
  expect(screen.getByText("cccccccc")).toHaveAttribute("title", `Revisi (tidak terbaca)\ncommit ${"c".repeat(40)}`);
  expect(screen.getByText("manifest tidak terbaca klien ini")).toBeInTheDocument();
  expect(backend.callsOf("recent_snapshot_commits")).toEqual([{ limit: 5 }]);

  fireEvent.mouseLeave(chip);
  backend.fail("recent_snapshot_commits", "Riwayat revisi gagal dibaca: x");
  fireEvent.mouseEnter(chip);
  await flush();
  expect(screen.getByText("Riwayat tidak dapat dibaca saat ini.")).toBeInTheDocument();
  expect(backend.callsOf("recent_snapshot_commits")).toHaveLength(2);
});

it("the health chip reads its facts and opens the checks on hover", () => {
  new FakeBackend().install();
  render(<ConsoleHeader status={syncStatus({ stale: true })} onExport={vi.fn()} exporting={false} />);
  const chip = screen.getByRole("group");
  expect(chip.getAttribute("aria-label")?.split("\n").slice(0, 2)).toEqual([
    "Perlu perhatian",
    "Gate belum berhasil menghubungi server melebihi batas kesegaran.",
  ]);
  fireEvent.mouseEnter(chip);
  expect(screen.getByText("Pemeriksaan kesehatan gate")).toBeInTheDocument();
  expect(screen.getByText("1 dari 6 pemeriksaan perlu perhatian.")).toBeInTheDocument();
});

it("the full-screen button asks the window and sets the opposite; a refusal changes nothing", async () => {
  let full = false;
  const backend = new FakeBackend({
    "plugin:window|is_fullscreen": () => full,
    "plugin:window|set_fullscreen": ({ value }) => void (full = Boolean(value)),
  }).install();
  render(<ConsoleHeader status={null} onExport={vi.fn()} exporting={false} />);
  fireEvent.click(screen.getByRole("button", { name: "Layar penuh" }));
  await flush();
  expect(backend.callsOf("plugin:window|set_fullscreen")).toEqual([{ label: "main", value: true }]);
  expect(screen.getByRole("button", { name: "Keluar dari layar penuh" })).toBeInTheDocument();

  backend.fail("plugin:window|set_fullscreen", "Layar penuh tidak tersedia");
  fireEvent.click(screen.getByRole("button", { name: "Keluar dari layar penuh" }));
  await flush();
  expect(screen.getByRole("button", { name: "Keluar dari layar penuh" })).toBeInTheDocument();
  expect(screen.getByText("Fail-closed")).toBeInTheDocument();
});
