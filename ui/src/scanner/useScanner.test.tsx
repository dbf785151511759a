import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useScanner } from "./useScanner";

function Reader({ onToken }: { onToken: (token: string) => void }) {
  const scanner = useScanner(onToken);
  return (
    <input
      aria-label="Pembaca kartu"
      defaultValue=""
      onChange={scanner.handleInput}
      onKeyDown={scanner.handleKeyDown}
      onPaste={scanner.handlePaste}
    />
  );
}

/** A keydown on the input stamped at `stamp` (page clock); whether its default action was left alone. */
function keyDown(key: string, stamp: number, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, "timeStamp", { value: stamp });
  return fireEvent(screen.getByLabelText("Pembaca kartu"), event);
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  vi.advanceTimersByTime(10_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the hidden input's keys", () => {
  it("takes a character from its keydown, with its stamp, and keeps it out of the input", () => {
    const tokens: string[] = [];
    render(<Reader onToken={(t) => tokens.push(t)} />);
    const input = screen.getByLabelText<HTMLInputElement>("Pembaca kartu");
    const typed = performance.now() - 3000;
    // Handled 150 ms a key, typed 3 ms a key three seconds ago.
    [..."04A1B2C3"].forEach((ch, i) => {
      expect(keyDown(ch, typed + 3 * i)).toBe(false);
      vi.advanceTimersByTime(150);
    });
    expect(input.value).toBe("");
    expect(keyDown("Enter", typed + 30)).toBe(false);
    expect(tokens).toEqual(["04A1B2C3"]);
  });

  it("leaves a composed character, a key with Ctrl and a named key to the input", () => {
    const tokens: string[] = [];
    render(<Reader onToken={(t) => tokens.push(t)} />);
    const input = screen.getByLabelText<HTMLInputElement>("Pembaca kartu");
    const now = performance.now();
    expect(keyDown("v", now, { ctrlKey: true })).toBe(true);
    expect(keyDown("Shift", now)).toBe(true);
    expect(keyDown("é", now, { isComposing: true })).toBe(true);
    // What enters the input is drained from its input event.
    fireEvent.input(input, { target: { value: "éABC" } });
    expect(input.value).toBe("");
    expect(keyDown("Enter", now + 1)).toBe(false);
    expect(tokens).toEqual(["éABC"]);
  });
});
