import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ScanDecision } from "../ipc/types";
import { FakeBackend } from "../test/fakeBackend";
import { denial, permit } from "../test/fixtures";
import { ScanDecisionDialog, SCANNER_INPUT_ATTR } from "./ScanDecisionDialog";

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

function setup(result: ScanDecision, opts: { autoRecord?: boolean; covered?: boolean; onRecord?: () => Promise<void> } = {}) {
  const onRecord = vi.fn(opts.onRecord ?? (() => Promise.resolve()));
  const onClose = vi.fn();
  const view = render(
    <>
      <input aria-label="Cari peserta" />
      <input aria-label="Pembaca kartu" {...{ [SCANNER_INPUT_ATTR]: "" }} />
      <ScanDecisionDialog
        result={result}
        onClose={onClose}
        gateLabel="Tower A"
        onRecord={onRecord}
        autoRecord={opts.autoRecord ?? false}
        covered={opts.covered ?? false}
      />
    </>,
  );
  return { onRecord, onClose, view };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000, toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date", "performance"] });
  new FakeBackend({ get_participant_photo: () => null }).install();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A key handled at `at`; `stamp`: when it was typed (the event's own time stamp), if given. */
type KeyStep = { at: number; key: string; target?: "body" | "search" | "scanner"; stamp?: number };

const SPACE = " ";
const press = (s: KeyStep) => {
  const target =
    s.target === "search"
      ? screen.getByLabelText("Cari peserta")
      : s.target === "scanner"
        ? screen.getByLabelText("Pembaca kartu")
        : document.body;
  const event = new KeyboardEvent("keydown", {
    key: s.key,
    code: s.key === SPACE ? "Space" : s.key === "Enter" ? "Enter" : `Key${s.key.toUpperCase()}`,
    bubbles: true,
    cancelable: true,
  });
  // jsdom stamps events with the wall clock, which the page does not believe.
  if (s.stamp !== undefined) Object.defineProperty(event, "timeStamp", { value: s.stamp });
  return fireEvent(target, event);
};

describe("keys while a decision is shown", () => {
  it.each<{ name: string; decision: ScanDecision; keys: KeyStep[]; covered?: boolean; records: number; closes: number }>([
    { name: "Enter alone records a permit", decision: permit(), keys: [{ at: 0, key: "Enter" }], records: 1, closes: 0 },
    { name: "Space alone records a permit", decision: permit(), keys: [{ at: 0, key: SPACE }], records: 1, closes: 0 },
    { name: "Enter aimed at the scanner's input records", decision: permit(), keys: [{ at: 0, key: "Enter", target: "scanner" }], records: 1, closes: 0 },
    { name: "a burst's Enter (100 ms after a key) is left alone", decision: permit(), keys: [{ at: 0, key: "a" }, { at: 100, key: "Enter" }], records: 0, closes: 0 },
    { name: "Enter 150 ms after a key is the operator's", decision: permit(), keys: [{ at: 0, key: "a" }, { at: 150, key: "Enter" }], records: 1, closes: 0 },
    {
      name: "a burst's Enter handled late, typed 20 ms after its key, is left alone",
      decision: permit(),
      keys: [{ at: 0, key: "a", stamp: 480 }, { at: 400, key: "Enter", stamp: 500 }],
      records: 0,
      closes: 0,
    },
    {
      name: "Enter typed 150 ms after a key is the operator's, however soon it is handled",
      decision: permit(),
      keys: [{ at: 0, key: "a", stamp: 300 }, { at: 5, key: "Enter", stamp: 450 }],
      records: 1,
      closes: 0,
    },
    {
      name: "a QR value with a blank never records",
      decision: permit(),
      keys: [{ at: 0, key: "A" }, { at: 10, key: "B" }, { at: 20, key: SPACE }, { at: 30, key: SPACE }, { at: 40, key: "C" }, { at: 50, key: "Enter" }],
      records: 0,
      closes: 0,
    },
    { name: "Space typed into the search field does not record", decision: permit(), keys: [{ at: 0, key: SPACE, target: "search" }], records: 0, closes: 0 },
    { name: "Enter in a text field does not close a denial", decision: denial("E-OTHER-GATE", true), keys: [{ at: 0, key: "Enter", target: "search" }], records: 0, closes: 0 },
    { name: "under a modal Space does not record", decision: permit(), keys: [{ at: 0, key: SPACE }], covered: true, records: 0, closes: 0 },
    { name: "under a modal Escape does not close", decision: permit(), keys: [{ at: 0, key: "Escape" }], covered: true, records: 0, closes: 0 },
    { name: "Escape closes", decision: permit(), keys: [{ at: 0, key: "Escape" }], records: 0, closes: 1 },
    { name: "Space closes a denial", decision: denial("E-OTHER-GATE", true), keys: [{ at: 0, key: SPACE }], records: 0, closes: 1 },
    { name: "Enter closes an unknown card", decision: denial("E-NOT-AUTHORIZED", false), keys: [{ at: 0, key: "Enter" }], records: 0, closes: 1 },
    { name: "a burst's blank does not close a denial", decision: denial("E-OTHER-GATE", true), keys: [{ at: 0, key: "x" }, { at: 30, key: SPACE }], records: 0, closes: 0 },
  ])("$name", async ({ decision, keys, covered, records, closes }) => {
    const { onRecord, onClose } = setup(decision, { covered });
    await advance(500);
    let t = 0;
    for (const k of keys) {
      await advance(k.at - t);
      t = k.at;
      press(k);
    }
    await advance(0);
    expect(onRecord).toHaveBeenCalledTimes(records);
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it("a burst's blank keeps its default action (it belongs to the scanner); the operator's Space does not", async () => {
    setup(permit());
    await advance(500);
    press({ at: 0, key: "a", target: "scanner" });
    expect(press({ at: 0, key: SPACE, target: "scanner" })).toBe(true);
    await advance(400);
    expect(press({ at: 0, key: SPACE, target: "scanner" })).toBe(false);
    await advance(0);
  });
});

describe("recording a permit", () => {
  it("auto-record counts 3, 2, 1, records after 3 s, shows the success and closes 2.2 s later", async () => {
    const { onRecord, onClose } = setup(permit(), { autoRecord: true });
    expect(screen.getByText("Otomatis Masuk dalam 3 detik — Spasi/Enter untuk langsung")).toBeInTheDocument();
    await advance(1000);
    expect(screen.getByText("Otomatis Masuk dalam 2 detik — Spasi/Enter untuk langsung")).toBeInTheDocument();
    await advance(1000);
    expect(screen.getByText("Otomatis Masuk dalam 1 detik — Spasi/Enter untuk langsung")).toBeInTheDocument();
    expect(onRecord).not.toHaveBeenCalled();
    await advance(1000);
    expect(onRecord).toHaveBeenCalledExactlyOnceWith("check_in");
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    await advance(2199);
    expect(onClose).not.toHaveBeenCalled();
    await advance(1);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a failed auto-record shows the error, is not retried by itself, and Enter retries", async () => {
    let attempt = 0;
    const { onRecord } = setup(permit(), {
      autoRecord: true,
      onRecord: () => (++attempt === 1 ? Promise.reject("E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.") : Promise.resolve()),
    });
    await advance(3000);
    expect(screen.getByText("E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.")).toBeInTheDocument();
    expect(screen.getByText("Tekan Spasi atau Enter untuk Masuk")).toBeInTheDocument();
    await advance(10_000);
    expect(onRecord).toHaveBeenCalledOnce();
    press({ at: 0, key: "Enter" });
    await advance(0);
    expect(onRecord).toHaveBeenCalledTimes(2);
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
  });

  it("records once: by hand during the countdown, and keys while the recording runs", async () => {
    let finish!: () => void;
    const { onRecord, onClose } = setup(permit(), { autoRecord: true, onRecord: () => new Promise<void>((r) => (finish = r)) });
    await advance(1500);
    press({ at: 0, key: SPACE });
    expect(screen.getByRole("button", { name: "Menyimpan…" })).toBeDisabled();
    await advance(400);
    expect(press({ at: 0, key: "Enter" })).toBe(false);
    await advance(5000);
    expect(onRecord).toHaveBeenCalledOnce();
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(screen.getByText("Berhasil Masuk")).toBeInTheDocument();
    press({ at: 0, key: SPACE });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("Escape closes during a recording", async () => {
    const { onClose } = setup(permit(), { onRecord: () => new Promise<void>(() => undefined) });
    press({ at: 0, key: "Enter" });
    await advance(300);
    press({ at: 0, key: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a participant who is inside leaves: gray card, Keluar, check_out", async () => {
    const { onRecord } = setup(permit({ permitted_action: "check_out", prior_activity: { check_in_count: 2, check_out_count: 1, last_action: "check_in", is_inside: true } }));
    expect(screen.getByText("PESERTA SIAP KELUAR")).toBeInTheDocument();
    expect(screen.getByText("2x MASUK")).toBeInTheDocument();
    expect(screen.getByText("1x KELUAR")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Keluar" }));
    await advance(0);
    expect(onRecord).toHaveBeenCalledExactlyOnceWith("check_out");
    expect(screen.getByText("Berhasil Keluar")).toBeInTheDocument();
  });

  it("the switch off: no countdown", async () => {
    const { onRecord } = setup(permit());
    expect(screen.getByText("Tekan Spasi atau Enter untuk Masuk")).toBeInTheDocument();
    await advance(5000);
    expect(onRecord).not.toHaveBeenCalled();
  });
});

describe("what the card shows", () => {
  it("a denial with a preview: red card with title, hint and participant; the backend's message is not shown", () => {
    setup(denial("E-OTHER-GATE", true));
    expect(screen.getByText("TIDAK ADA AKSES")).toBeInTheDocument();
    expect(screen.getByText("Kartu tidak berlaku di gate ini. Hubungi panitia bila perlu.")).toBeInTheDocument();
    expect(screen.getByText("Siti Aminah")).toBeInTheDocument();
    expect(screen.queryByText("message of E-OTHER-GATE")).toBeNull();
    expect(screen.queryByText(/x MASUK/)).toBeNull();
    expect(screen.getAllByRole("button", { name: "Tutup" })).toHaveLength(2);
  });

  it("a denial without a preview: the unknown-card panel", () => {
    setup(denial("E-NOT-AUTHORIZED", false));
    expect(screen.getByText("KARTU TIDAK TERDAFTAR")).toBeInTheDocument();
    expect(screen.getByText("Hubungi panitia untuk mengaktifkan kartu Anda")).toBeInTheDocument();
  });

  it.each([
    ["tower", null, "1203"],
    ["tower", false, null],
    ["main", true, null],
  ])("accommodation at a %s gate (show %s)", (gateType, show, line) => {
    const p = permit();
    setup(
      permit({
        gate_context: { ...p.gate_context!, gate_type: gateType, show_accommodation: show },
        preview: { ...p.preview!, accommodation: "Tower A · 1203" },
      }),
    );
    if (line) expect(screen.getByText(line)).toBeInTheDocument();
    else expect(screen.queryByText(/1203/)).toBeNull();
  });

  it("photos: none held, shown, and failed", async () => {
    const backend = new FakeBackend().install();
    backend.on("get_participant_photo", ({ pesertaId }) => (pesertaId === "P2" ? "data:image/png;base64,AAAA" : null));
    const p = permit().preview!;
    const first = setup(permit());
    expect(screen.getByText("Tidak Ada Foto")).toBeInTheDocument();
    expect(backend.callsOf("get_participant_photo")).toEqual([]);
    first.view.unmount();

    const second = setup(permit({ scan_id: "s2", preview: { ...p, peserta_id: "P2", photo_available: true } }));
    await advance(0);
    expect(screen.getByRole("img", { name: "Siti Aminah" })).toHaveAttribute("src", "data:image/png;base64,AAAA");
    second.view.unmount();

    setup(permit({ scan_id: "s3", preview: { ...p, peserta_id: "P3", photo_available: true } }));
    await advance(0);
    expect(screen.getByText("Foto Gagal Dimuat")).toBeInTheDocument();
  });
});
