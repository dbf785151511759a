import { fireEvent, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AdminPasswordDialog } from "../admin/AdminPasswordDialog";
import { DiagnosticLogViewer } from "../admin/DiagnosticLogViewer";
import { HistoryDialog } from "../console/HistoryDialog";
import { FakeBackend } from "../test/fakeBackend";
import { LAYER_LEVEL, useEscapeLayer } from "./escapeLayers";
import { Sheet } from "./Sheet";

/** A click on a layer's text: the text takes no focus, so the focus leaves for the page. */
function clickText(text: string) {
  fireEvent.mouseDown(screen.getByText(text));
  (document.activeElement as HTMLElement | null)?.blur();
  fireEvent.click(screen.getByText(text));
  expect(document.activeElement).toBe(document.body);
}

const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });

function Prompt({ open = true, onCancel }: { open?: boolean; onCancel: () => void }) {
  return <AdminPasswordDialog open={open} title="Panel Diagnostik" description="Masukkan password administrator." onCancel={onCancel} onUnlock={vi.fn()} />;
}

function ProvisioningSheet({ onCancel }: { onCancel: () => void }) {
  return (
    <Sheet title="Provisioning Gate" intro="Isi kode gate." closeLabel="Tutup provisioning" onCancel={onCancel} level={LAYER_LEVEL.provisioning} cardClass="">
      <input aria-label="Kode Gate" />
    </Sheet>
  );
}

/** A floating panel like the diagnostics panel: Escape never closes it. */
function Panel() {
  const ref = useRef<HTMLDivElement | null>(null);
  useEscapeLayer(true, ref, LAYER_LEVEL.panel);
  return (
    <div ref={ref} role="dialog" aria-label="Diagnostik Access Sync">
      <button type="button">Lihat log →</button>
    </div>
  );
}

// The log and the history load from a station that keeps them waiting.
const waiting = () => new Promise(() => {});
beforeEach(() => {
  new FakeBackend({ get_diagnostic_log: waiting, query_history: waiting }).install();
});
afterEach(() => vi.useRealTimers());

describe("Escape closes the topmost layer wherever the focus is in it", () => {
  it.each([
    ["the password prompt", (onCancel: () => void) => <Prompt onCancel={onCancel} />, "Masukkan password administrator."],
    ["a sheet (setup, provisioning)", (onCancel: () => void) => <ProvisioningSheet onCancel={onCancel} />, "Isi kode gate."],
    ["the log viewer", (onCancel: () => void) => <DiagnosticLogViewer open onClose={onCancel} />, "Log Diagnostik"],
  ])("%s: after a click on its text, as with the focus in a field", (_name, layer, text) => {
    const onCancel = vi.fn();
    const view = render(layer(onCancel));
    clickText(text);
    escape();
    expect(onCancel).toHaveBeenCalledTimes(1);

    view.unmount();
    const again = vi.fn();
    render(layer(again));
    const field = document.querySelector<HTMLElement>("input, select, button");
    field?.focus();
    escape();
    expect(again).toHaveBeenCalledTimes(1);
  });

  it("the prompt above a sheet closes alone, then the sheet", () => {
    const sheet = vi.fn();
    const prompt = vi.fn();
    const view = render(
      <>
        <ProvisioningSheet onCancel={sheet} />
        <Prompt onCancel={prompt} />
      </>,
    );
    clickText("Masukkan password administrator.");
    escape();
    expect(prompt).toHaveBeenCalledTimes(1);
    expect(sheet).not.toHaveBeenCalled();

    view.rerender(
      <>
        <ProvisioningSheet onCancel={sheet} />
        <Prompt open={false} onCancel={prompt} />
      </>,
    );
    escape();
    expect(sheet).toHaveBeenCalledTimes(1);
    expect(prompt).toHaveBeenCalledTimes(1);
  });

  it("the prompt opened over the history dialog closes first, though the history dialog was open before it", () => {
    const history = vi.fn();
    const prompt = vi.fn();
    const view = render(<HistoryDialog open onClose={history} pesertaId="P1" name="Siti Aminah" />);
    view.rerender(
      <>
        <HistoryDialog open onClose={history} pesertaId="P1" name="Siti Aminah" />
        <Prompt onCancel={prompt} />
      </>,
    );
    clickText("Masukkan password administrator.");
    escape();
    expect(prompt).toHaveBeenCalledTimes(1);
    expect(history).not.toHaveBeenCalled();
  });

  it("a key aimed into the panel drawn above the topmost dialog closes nothing; a layer above the panel closes", () => {
    const history = vi.fn();
    const viewer = vi.fn();
    const view = render(
      <>
        <HistoryDialog open onClose={history} pesertaId="P1" name="Siti Aminah" />
        <Panel />
      </>,
    );
    screen.getByRole("button", { name: "Lihat log →" }).focus();
    escape();
    expect(history).not.toHaveBeenCalled();

    // The log viewer opened from the panel: the focus stays on the panel's button.
    view.rerender(
      <>
        <HistoryDialog open onClose={history} pesertaId="P1" name="Siti Aminah" />
        <Panel />
        <DiagnosticLogViewer open onClose={viewer} />
      </>,
    );
    expect(screen.getByRole("button", { name: "Lihat log →" })).toHaveFocus();
    escape();
    expect(viewer).toHaveBeenCalledTimes(1);
    expect(history).not.toHaveBeenCalled();
  });
});
