import { useCallback, useEffect, useRef } from "react";
import type { ChangeEvent, ClipboardEvent, KeyboardEvent } from "react";
import { stampOf } from "./keyClock";
import { ScannerBuffer, type ScannerConfig } from "./ScannerBuffer";

export interface Scanner {
  handleInput(e: ChangeEvent<HTMLInputElement>): void;
  handleKeyDown(e: KeyboardEvent<HTMLInputElement>): void;
  handlePaste(e: ClipboardEvent<HTMLInputElement>): void;
  setBusy(flag: boolean): void;
  reset(): void;
  /** One key value with its event's stamp (`stampOf`), when it has one. */
  feedKey(key: string, stamp?: number): void;
}

/**
 * Binds one ScannerBuffer to the console's hidden input for the console's
 * lifetime. The buffer is created with the overrides given at mount; the
 * consumer always calls the latest `onToken`. While disabled the handlers
 * do nothing but keep the hidden input empty.
 */
export function useScanner(
  onToken: (token: string) => void,
  overrides: Partial<ScannerConfig> = {},
  enabled = true,
): Scanner {
  const bufferRef = useRef<ScannerBuffer | null>(null);
  if (!bufferRef.current) bufferRef.current = new ScannerBuffer(overrides);
  const tokenRef = useRef(onToken);
  tokenRef.current = onToken;
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  useEffect(() => {
    const buffer = bufferRef.current ?? new ScannerBuffer(overrides);
    bufferRef.current = buffer;
    buffer.onScan((token) => tokenRef.current(token));
    return () => {
      buffer.destroy();
      bufferRef.current = null;
    };
    // The buffer keeps the overrides it was created with.
  }, []);

  // The stamp of the latest key pressed in the hidden input whose character
  // comes through the input event (whose own stamp tells only when the page
  // handled it).
  const lastKeyDown = useRef<number | undefined>(undefined);

  const drain = useCallback((input: HTMLInputElement) => {
    const value = input.value;
    if (!value) return;
    input.value = "";
    const stamp = lastKeyDown.current;
    lastKeyDown.current = undefined;
    for (const ch of value) bufferRef.current?.feed(ch, stamp);
  }, []);

  const handleInput = useCallback(
    (e: ChangeEvent<HTMLInputElement>) => {
      if (!enabledRef.current) {
        e.currentTarget.value = "";
        return;
      }
      drain(e.currentTarget);
    },
    [drain],
  );

  // A character key is taken from its keydown, and its default action (the
  // character entering the input) is prevented: an engine that redraws the
  // page after each change of the input's value, and hands the page the
  // next key only after that, would otherwise take tens of milliseconds a
  // key. Whatever still enters the input (a composed character, a key with
  // AltGr on some systems) is drained from its input event.
  const handleKeyDown = useCallback(
    (e: KeyboardEvent<HTMLInputElement>) => {
      if (!enabledRef.current) return;
      const terminator = e.key === "Enter" || e.key === "Tab";
      const character = e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey && !e.nativeEvent.isComposing;
      if (!terminator && !character) {
        lastKeyDown.current = stampOf(e);
        return;
      }
      e.preventDefault();
      const input = e.currentTarget;
      drain(input);
      bufferRef.current?.feed(e.key, stampOf(e));
    },
    [drain],
  );

  const handlePaste = useCallback((e: ClipboardEvent<HTMLInputElement>) => {
    if (!enabledRef.current) return;
    e.preventDefault();
    const text = e.clipboardData.getData("text/plain").trim();
    if (text) bufferRef.current?.feedToken(text);
  }, []);

  const setBusy = useCallback((flag: boolean) => bufferRef.current?.setBusy(flag), []);
  const reset = useCallback(() => bufferRef.current?.reset(), []);
  const feedKey = useCallback((key: string, stamp?: number) => {
    if (enabledRef.current) bufferRef.current?.feed(key, stamp);
  }, []);

  return { handleInput, handleKeyDown, handlePaste, setBusy, reset, feedKey };
}
