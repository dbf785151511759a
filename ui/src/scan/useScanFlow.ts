import { useCallback, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { evaluateCredential, identifyCredential, recordAttendance, simulateScan, undoAttendance } from "../ipc/commands";
import type { GateAction, ScanDecision } from "../ipc/types";
import { samePresentation, type ShownPresentation } from "./autoRecord";
import type { SettleAutoRecord } from "./ScanDecisionDialog";
import { decisionAnnouncement } from "./texts";

export type ScanPhase = "ready" | "evaluating" | "preview";

export interface ScanFlowDeps {
  announce: (text: string) => void;
  setScannerBusy: (busy: boolean) => void;
  focusScanner: () => void;
  /** Updates the roster row of one participant; never fails. */
  reloadParticipant: (pesertaId: string) => Promise<void>;
  /** Called when the decision dialog closes (the console closes the history with it). */
  onDialogClosed: () => void;
}

/**
 * The roster reload after a decision, a recording or an undo: they change
 * the summary row of the decision's participant only (a decision without a
 * participant leaves no row), so only that row is fetched.
 */
function reloadAfter(deps: ScanFlowDeps, decision: ScanDecision): Promise<void> {
  const id = decision.preview?.peserta_id;
  return id ? deps.reloadParticipant(id) : Promise.resolve();
}

/** Runs `task` once the current frame has been painted. */
function afterPaint(task: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(task, 0));
  else setTimeout(task, 0);
}

/**
 * The scan flow of the console: a token is decided by the backend, the
 * decision is shown, and the permitted action is recorded on request. One
 * evaluation at a time (the in-flight guard); the scanner is busy exactly
 * while the phase is "evaluating". The decision goes on screen first; the
 * roster reload it starts runs after that frame and is never awaited.
 *
 * A card read while a decision is shown first lets the dialog settle it
 * (`settleRef`, filled by the dialog): with auto-record on, a permit waiting
 * for its countdown is recorded then. When that recording fails the new read
 * is dropped (the dialog shows the failure; the holder presents the card
 * again); when the new read is the same presentation (the credential
 * already shown, or another credential of the participant shown), nothing new
 * is decided: the shown permit is that presentation's one record.
 */
export function useScanFlow(deps: ScanFlowDeps) {
  const [phase, setPhaseState] = useState<ScanPhase>("ready");
  const [result, setResult] = useState<ScanDecision | null>(null);
  const inFlight = useRef(false);
  const settleRef = useRef<SettleAutoRecord | null>(null);
  const shown = useRef<ShownPresentation | null>(null);
  const d = useRef(deps);
  d.current = deps;

  const setPhase = useCallback((p: ScanPhase) => {
    d.current.setScannerBusy(p === "evaluating");
    setPhaseState(p);
  }, []);

  const handleScanToken = useCallback(
    async (token: string) => {
      const value = token.trim();
      if (!value || inFlight.current) return;
      inFlight.current = true;
      try {
        const settle = settleRef.current;
        if (settle) {
          const settled = await settle();
          if (settled === "failed") return;
          if (settled === "recorded" && (await samePresentation(shown.current, value, identifyCredential))) return;
        }
        setResult(null);
        setPhase("evaluating");
        d.current.announce("Memeriksa kartu");
        try {
          const decision = await evaluateCredential(value, "unknown");
          shown.current = { token: value, pesertaId: decision.preview?.peserta_id ?? null };
          // On screen in the frame the decision arrived in, ahead of any
          // roster work that may be rendering.
          flushSync(() => {
            setResult(decision);
            setPhase("preview");
          });
          d.current.announce(decisionAnnouncement(decision, false));
          afterPaint(() => void reloadAfter(d.current, decision));
        } catch {
          setResult(null);
          setPhase("ready");
          d.current.announce("Evaluasi gagal dijalankan.");
        }
      } finally {
        inFlight.current = false;
        d.current.focusScanner();
      }
    },
    [setPhase],
  );

  const onSimulateScan = useCallback(
    async (pesertaId: string) => {
      setPhase("evaluating");
      try {
        const decision = await simulateScan(pesertaId);
        shown.current = null;
        setResult(decision);
        setPhase("preview");
        d.current.announce(decisionAnnouncement(decision, true));
      } catch (e) {
        setPhase("ready");
        throw e;
      }
    },
    [setPhase],
  );

  const onRecord = useCallback(
    async (action: GateAction) => {
      if (!result) return;
      await recordAttendance(result.scan_id, action);
      await reloadAfter(d.current, result);
    },
    [result],
  );

  // Kept for the decision on screen; no control of this UI offers it.
  const onUndo = useCallback(async () => {
    if (!result) return;
    await undoAttendance(result.scan_id);
    await reloadAfter(d.current, result);
  }, [result]);

  const onClose = useCallback(() => {
    setPhase("ready");
    setResult(null);
    d.current.onDialogClosed();
    d.current.announce("Siap memindai");
    d.current.focusScanner();
  }, [setPhase]);

  return { phase, result, handleScanToken, onSimulateScan, onRecord, onUndo, onClose, settleRef };
}
