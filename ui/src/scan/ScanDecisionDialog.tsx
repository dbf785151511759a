import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { failureText } from "../ipc/client";
import type { GateAction, ScanDecision } from "../ipc/types";
import { KeyClock, stampOf } from "../scanner/keyClock";
import { isTextEntry } from "../scanner/textEntry";
import { DecisionCard } from "./DecisionCard";
import { DecisionModalFrame, UnknownCardPanel } from "./DecisionModalFrame";
import { denialText } from "./texts";

/** A Space or Enter this soon after another key belongs to a reader's burst. */
export const BURST_KEY_MS = 150;
export const AUTO_RECORD_SECONDS = 3;
export const CLOSE_AFTER_RECORD_MS = 2200;

/** Marks the scanner's hidden input; keys aimed at it keep driving the dialog. */
export const SCANNER_INPUT_ATTR = "data-scanner-input";

/**
 * What a new card read does to the decision on screen before it is decided:
 * "none" when no automatic recording is due (auto-record off, not a permit,
 * or the countdown already tried), "recorded" when the permit is recorded
 * (now, as the countdown would have, or before), "failed" when that
 * recording failed (the dialog shows why).
 */
export type SettleOutcome = "none" | "recorded" | "failed";
export type SettleAutoRecord = () => Promise<SettleOutcome>;

export interface ScanDecisionDialogProps {
  result: ScanDecision;
  onClose: () => void;
  gateLabel: string;
  onRecord: (action: GateAction) => Promise<void>;
  autoRecord: boolean;
  /** A modal drawn above this dialog is open: keys neither record nor close. */
  covered?: boolean;
  /** Filled while mounted with the step a new card read runs first. */
  settleRef?: MutableRefObject<SettleAutoRecord | null>;
}

/**
 * Shows one decision and records its permitted action: by the button, by
 * Space or Enter, or by the three-second countdown when auto-record is on.
 * Mount it with key={scan_id}: its state belongs to one decision.
 *
 * Keys (window listener, bubbling phase, after the scanner's capture-phase
 * listener): a Space or Enter less than 150 ms after another key is part of
 * a reader's burst and is left alone; so is any key aimed at a text-entry
 * element other than the scanner's hidden input, or arriving while a modal
 * above this dialog is open. Otherwise Space/Enter records a permit or
 * closes the dialog, and Escape closes it.
 *
 * With auto-record on, a card read while the permit waits for its countdown
 * must not lose it (the holder has already walked through): `settleRef`
 * records it at once, or awaits a recording already running, before the
 * console decides the new card.
 */
export function ScanDecisionDialog({ result, onClose, gateLabel, onRecord, autoRecord, covered = false, settleRef }: ScanDecisionDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [recorded, setRecorded] = useState(false);
  const [countdown, setCountdown] = useState<number | null>(null);
  const guard = useRef(false);
  const recording = useRef(false);
  const running = useRef<Promise<boolean> | null>(null);
  const recordedRef = useRef(false);
  const countdownTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const autoTried = useRef(false);

  const permit = result.outcome === "permit";
  const preview = result.preview;
  const leaving = result.permitted_action === "check_out";
  const action: GateAction = leaving ? "check_out" : "check_in";
  const actionLabel = leaving ? "Keluar" : "Masuk";
  const canRecord = permit && preview !== null;

  // Resolves true once recorded; false when nothing was started or it failed.
  const record = useCallback(async (): Promise<boolean> => {
    if (!canRecord || guard.current) return false;
    guard.current = true;
    recording.current = true;
    setBusy(true);
    setError("");
    const attempt = (async () => {
      try {
        await onRecord(action);
        recordedRef.current = true;
        setRecorded(true);
        return true;
      } catch (e) {
        setError(failureText(e, String(e)));
        guard.current = false;
        return false;
      } finally {
        recording.current = false;
        running.current = null;
        setBusy(false);
      }
    })();
    running.current = attempt;
    return attempt;
  }, [canRecord, onRecord, action]);

  const latest = useRef({ record, onClose, canRecord, recorded, covered, autoRecord });
  latest.current = { record, onClose, canRecord, recorded, covered, autoRecord };

  useEffect(() => {
    if (!settleRef) return;
    const settle: SettleAutoRecord = async () => {
      const { record, canRecord, autoRecord } = latest.current;
      if (!autoRecord || !canRecord) return "none";
      if (recordedRef.current) return "recorded";
      if (running.current) return (await running.current) ? "recorded" : "failed";
      if (autoTried.current) return "none";
      autoTried.current = true;
      if (countdownTimer.current !== null) clearInterval(countdownTimer.current);
      setCountdown(0);
      return (await record()) ? "recorded" : "failed";
    };
    settleRef.current = settle;
    return () => {
      if (settleRef.current === settle) settleRef.current = null;
    };
  }, [settleRef]);

  // The countdown: 3, 2, 1, then the record step (countdown 0). No second
  // automatic attempt after a failure.
  const counting = autoRecord && canRecord && !recorded;
  useEffect(() => {
    if (!counting) {
      setCountdown(null);
      return;
    }
    autoTried.current = false;
    let left = AUTO_RECORD_SECONDS;
    setCountdown(left);
    const timer = setInterval(() => {
      if (left <= 1) {
        clearInterval(timer);
        autoTried.current = true;
        setCountdown(0);
        void latest.current.record();
        return;
      }
      left -= 1;
      setCountdown(left);
    }, 1000);
    countdownTimer.current = timer;
    return () => clearInterval(timer);
  }, [counting]);

  useEffect(() => {
    if (!recorded) return;
    const timer = setTimeout(() => latest.current.onClose(), CLOSE_AFTER_RECORD_MS);
    return () => clearTimeout(timer);
  }, [recorded]);

  useEffect(() => {
    // Measured on the keys' own stamps, so a busy page does not take the
    // tail of a reader's burst for the operator's Enter.
    const lastOtherKey = new KeyClock();
    const onKey = (e: KeyboardEvent) => {
      const stamp = stampOf(e);
      const { record, onClose, canRecord, recorded, covered } = latest.current;
      const blocked =
        covered || (isTextEntry(e.target) && !(e.target as Element).hasAttribute(SCANNER_INPUT_ATTR));
      const space = e.code === "Space";
      const enter = e.key === "Enter";
      if (!space && !enter) {
        lastOtherKey.mark(stamp);
        if (e.key === "Escape" && !blocked) onClose();
        return;
      }
      if (lastOtherKey.since(stamp) < BURST_KEY_MS) {
        // A reader's burst: the blank inside a QR value or its terminator.
        if (space) lastOtherKey.mark(stamp);
        return;
      }
      if (blocked) return;
      e.preventDefault();
      if (recording.current) return;
      if (canRecord && !recorded) void record();
      else onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const counts = {
    checkIns: result.prior_activity?.check_in_count ?? 0,
    checkOuts: result.prior_activity?.check_out_count ?? 0,
  };
  const ctx = result.gate_context;
  const showAccommodation = ctx?.gate_type === "tower" && ctx.show_accommodation !== false;
  const denial = denialText(result.denial?.code);

  const card = {
    gateLabel,
    participant: preview,
    scanCounts: counts,
    actionLabel,
    simulated: result.simulated,
    showAccommodation,
    onClose,
  };
  let body;
  if (canRecord) {
    body = (
      <DecisionCard
        {...card}
        badge={leaving ? "PESERTA SIAP KELUAR" : "AKSES PESERTA TERSEDIA"}
        badgeColor={leaving ? "gray" : "green"}
        recorded={recorded}
        autoCountdown={countdown}
        onRecord={() => void record()}
        busy={busy}
        error={error}
      />
    );
  } else if (preview) {
    body = (
      <DecisionCard {...card} badge={denial.title} badgeColor="red" recorded={false} denialHint={denial.hint} autoCountdown={null} busy={false} error="" />
    );
  } else {
    body = <UnknownCardPanel title={denial.title} hint={denial.hint} />;
  }
  return <DecisionModalFrame onClose={onClose}>{body}</DecisionModalFrame>;
}
