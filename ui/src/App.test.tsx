import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import type { GateConfigView, SyncStatus } from "./ipc/types";
import { chooseScreen, type RootState, type Screen } from "./screen";
import { deferred, FakeBackend } from "./test/fakeBackend";
import { gateConfig, syncStatus } from "./test/fixtures";

const unconfigured = gateConfig({ gate_id: null, provisioned: false });
const neverSynced = syncStatus({ scanner_state: "empty", last_success_at: null, last_error_category: "git" });

describe("chooseScreen", () => {
  const base: RootState = { loading: false, error: "", config: gateConfig(), status: syncStatus(), skipped: false };
  it.each<[string, Partial<RootState>, Screen]>([
    ["still loading", { loading: true, error: "x" }, "loading"],
    ["configuration failed", { error: "Konfigurasi rusak" }, "error"],
    ["no configuration", { config: null }, "error"],
    ["no gate", { config: unconfigured }, "not-ready"],
    ["no gate, skipped", { config: unconfigured, skipped: true }, "console"],
    ["gate, never synced, scanner empty", { status: neverSynced }, "not-ready"],
    ["gate, never synced, skipped", { status: neverSynced, skipped: true }, "console"],
    ["gate, scanner active without a recorded success", { status: syncStatus({ last_success_at: null }) }, "console"],
    ["gate, scanner empty after an earlier success", { status: syncStatus({ scanner_state: "empty" }) }, "console"],
    ["gate, status unknown", { status: null }, "console"],
    ["no gate, status unknown", { config: unconfigured, status: null }, "not-ready"],
    ["ready", {}, "console"],
  ])("%s", (_name, over, expected) => {
    expect(chooseScreen({ ...base, ...over })).toBe(expected);
  });
});

function station(config: GateConfigView | Promise<GateConfigView>, status: SyncStatus | Promise<SyncStatus> | null) {
  return new FakeBackend({
    get_gate_config: () => config,
    get_sync_status: () => (status === null ? Promise.reject("poisoned lock: another task failed inside") : status),
    get_gate_roster: () => [],
    get_attendance_summary: () => [],
  }).install();
}

describe("App", () => {
  it("first start of an unprovisioned station: S-01, and the setup asks for the password first", async () => {
    const backend = station(unconfigured, syncStatus({ scanner_state: "empty", configured_gate_id: null, last_success_at: null }));
    backend.on("verify_admin_password", ({ password }) => password === "rahasia");
    render(<App />);
    expect(await screen.findByText("Gate belum siap")).toBeInTheDocument();
    expect(screen.getAllByText("S-01")).toHaveLength(1);
    expect(screen.getByText("S-01 · Panduan administrator: /usr/local/share/doc/id.velastor.gate-desktop/ADMIN-NOTES.md")).toBeInTheDocument();
    expect(screen.getByText(/Mesin ini belum dikonfigurasi/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Mulai Setup" })).toHaveFocus();

    await userEvent.click(screen.getByRole("button", { name: "Mulai Setup" }));
    const prompt = screen.getByRole("dialog", { name: "Pemasangan Gate" });
    expect(prompt).toHaveTextContent("Masukkan password administrator untuk menyiapkan mesin ini.");
    expect(screen.queryByText(/langkah sampai gate siap memindai/)).toBeNull();
    await userEvent.type(screen.getByPlaceholderText("Password"), "rahasia");
    await userEvent.click(screen.getByRole("button", { name: "Mulai" }));
    expect(await screen.findByText("4 langkah sampai gate siap memindai.")).toBeInTheDocument();
    expect(screen.getAllByRole("dialog", { name: "Pemasangan Gate" })).toHaveLength(1);
  });

  it("follows status events in both directions until the operator skips", async () => {
    const backend = station(gateConfig(), neverSynced);
    render(<App />);
    expect(await screen.findByText("Gate belum siap")).toBeInTheDocument();
    expect(screen.getByText("S-02")).toBeInTheDocument();
    expect(screen.getByText(/sudah punya identitas gate/)).toBeInTheDocument();

    await waitFor(() => expect(backend.listenerCount("access-sync://status")).toBeGreaterThan(0));
    act(() => backend.emit("access-sync://status", syncStatus()));
    expect(await screen.findByLabelText("Pembaca kartu")).toBeInTheDocument();

    // A device reset: no active scanner and no recorded success.
    act(() => backend.emit("access-sync://status", syncStatus({ scanner_state: "empty", last_success_at: null, last_error_category: null })));
    expect(await screen.findByText("Gate belum siap")).toBeInTheDocument();
    expect(screen.getByText("S-00")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Lanjut ke konsol tanpa menyiapkan" }));
    expect(await screen.findByLabelText("Pembaca kartu")).toBeInTheDocument();
    act(() => backend.emit("access-sync://status", neverSynced));
    expect(screen.queryByText("Gate belum siap")).toBeNull();
  });

  it("a status event before start-up settles is replaced by the start-up status", async () => {
    const status = deferred<SyncStatus>();
    const backend = station(gateConfig(), status.promise);
    render(<App />);
    await waitFor(() => expect(backend.listenerCount("access-sync://status")).toBeGreaterThan(0));
    act(() => backend.emit("access-sync://status", syncStatus()));
    status.resolve(neverSynced);
    expect(await screen.findByText("Gate belum siap")).toBeInTheDocument();
  });

  it("a configured gate whose status cannot be read goes to the console", async () => {
    station(gateConfig(), null);
    render(<App />);
    expect(await screen.findByLabelText("Pembaca kartu")).toBeInTheDocument();
  });

  it.each([
    ["Konfigurasi gate rusak: config.json", "Konfigurasi gate rusak: config.json"],
    ["", "Konfigurasi gate tidak dapat dibaca."],
  ])("a failed configuration load shows its text (%j) and never retries", async (reason, shown) => {
    const backend = station(Promise.reject(reason) as Promise<GateConfigView>, syncStatus());
    render(<App />);
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);
    expect(backend.callsOf("get_gate_config")).toHaveLength(1);
  });
});
