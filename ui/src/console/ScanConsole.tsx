import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { AdminPasswordDialog } from "../admin/AdminPasswordDialog";
import { DiagnosticLogViewer } from "../admin/DiagnosticLogViewer";
import { DiagnosticsPanel } from "../admin/DiagnosticsPanel";
import { useAnyAdminPromptOpen } from "../admin/promptPresence";
import { ADMIN_PROMPTS, useAdminShortcuts, type AdminView } from "../admin/shortcuts";
import { ExportResultDialog } from "../export/ExportResultDialog";
import { useExport } from "../export/useExport";
import { getSyncStatus, onSyncStatus, syncNow } from "../ipc/commands";
import type { GateConfigView, SyncNowResult, SyncStatus } from "../ipc/types";
import { useSubscription } from "../ipc/useSubscription";
import { CHECKING_BLUR, CHECKING_DELAY_MS, CheckingOverlay } from "../scan/DecisionModalFrame";
import { SCANNER_INPUT_ATTR, ScanDecisionDialog } from "../scan/ScanDecisionDialog";
import { readAutoRecord, writeAutoRecord } from "../scan/autoRecord";
import { useScanFlow } from "../scan/useScanFlow";
import { isTextEntry } from "../scanner/textEntry";
import { useAnnouncer } from "../scanner/useAnnouncer";
import { stampOf } from "../scanner/keyClock";
import { useScanner } from "../scanner/useScanner";
import { useScannerFocus } from "../scanner/useScannerFocus";
import { DiskSeedOffer } from "../setup/DiskSeedOffer";
import { ProvisioningDialog } from "../setup/ProvisioningDialog";
import { ConsoleHeader } from "../status/ConsoleHeader";
import { StatusCodeBadge } from "../status/StatusCodeBadge";
import { useDelayedFlag } from "../ui/useDelayedFlag";
import { HistoryDialog } from "./HistoryDialog";
import { RosterTable } from "./RosterTable";
import { RosterToolbar } from "./RosterToolbar";
import { StatsStrip } from "./StatsStrip";
import { gateHeading, gateLabelOf } from "./gateTitle";
import { displayedPositions, rosterCounts, type SortKey } from "./rosterView";
import { rosterKeyOf, useRoster } from "./useRoster";

export interface ScanConsoleProps {
  config: GateConfigView;
  onConfigChange: (config: GateConfigView) => void;
}

function refreshAnnouncement(r: SyncNowResult | null): string {
  if (r?.activated) return "Data terbaru diterapkan.";
  if (r?.success) return "Data sudah yang terbaru.";
  return "Gagal menghubungi server; menampilkan data tersimpan.";
}

/**
 * The operator's main screen: header, gate title, counts, roster toolbar and
 * table; it owns the scanner input, the scan flow and the administrator
 * views. The scanner is disabled while any view of its own holds the
 * keyboard (a password prompt, the log viewer, the diagnostics panel, the
 * history, the provisioning dialog, the export result).
 */
export function ScanConsole({ config, onConfigChange }: ScanConsoleProps) {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("");
  const [sort, setSort] = useState<SortKey>("checkin-desc");
  const [selected, setSelected] = useState<{ id: string; name: string } | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [pendingAdminView, setPendingAdminView] = useState<AdminView | null>(null);
  const [logOpen, setLogOpen] = useState(false);
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [provisioningOpen, setProvisioningOpen] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [autoRecord, setAutoRecord] = useState(readAutoRecord);

  const { announce, regionRef } = useAnnouncer();
  const { model, reloadRoster, reloadParticipant, clearView } = useRoster(rosterKeyOf(status));

  const focusLater = useRef<() => void>(() => undefined);
  const exp = useExport(
    announce,
    useCallback(() => focusLater.current(), []),
  );

  const promptOpen = useAnyAdminPromptOpen();
  const enabled = !(pendingAdminView || promptOpen || logOpen || diagnosticsOpen || historyOpen || provisioningOpen || exp.dialogOpen);
  const focus = useScannerFocus(enabled);
  focusLater.current = focus.focusScanner;

  const tokenSink = useRef<(token: string) => void>(() => undefined);
  const scanner = useScanner((token) => tokenSink.current(token), {}, enabled);
  const flow = useScanFlow({
    announce,
    setScannerBusy: scanner.setBusy,
    focusScanner: focus.focusScanner,
    reloadParticipant,
    onDialogClosed: () => setHistoryOpen(false),
  });
  tokenSink.current = (token) => void flow.handleScanToken(token);
  const checkingDimmed = useDelayedFlag(flow.phase === "evaluating", CHECKING_DELAY_MS);

  // Status: loaded once (the first roster load waits for it, so the roster
  // is fetched knowing which snapshot it belongs to), then each event
  // replaces it and reloads the roster.
  useEffect(() => {
    let live = true;
    getSyncStatus()
      .catch(() => null)
      .then((s) => {
        if (!live) return;
        if (s) setStatus(s);
        void reloadRoster(rosterKeyOf(s));
      });
    return () => {
      live = false;
    };
  }, [reloadRoster]);
  const onStatus = useCallback(
    (s: SyncStatus) => {
      setStatus(s);
      void reloadRoster(rosterKeyOf(s));
    },
    [reloadRoster],
  );
  useSubscription(onSyncStatus, onStatus);

  // Keys that reach the page while the focus is elsewhere (a button, the
  // body) still feed the scanner; the first one moves the focus to it.
  const { holdsFocus, claimFocus } = focus;
  const { feedKey } = scanner;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      if (holdsFocus() || isTextEntry(document.activeElement)) return;
      if (e.key.length === 1 || e.key === "Enter" || e.key === "Tab") {
        claimFocus();
        e.preventDefault();
        feedKey(e.key, stampOf(e));
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [enabled, holdsFocus, claimFocus, feedKey]);

  useAdminShortcuts(
    (view) => (view === "log" ? logOpen : view === "diagnostics" ? diagnosticsOpen : provisioningOpen),
    (view) => (view === "log" ? setLogOpen : view === "diagnostics" ? setDiagnosticsOpen : setProvisioningOpen)(false),
    (view) => setPendingAdminView(view),
  );

  const unlockAdminView = () => {
    const view = pendingAdminView;
    setPendingAdminView(null);
    if (view === "log") setLogOpen(true);
    else if (view === "diagnostics") setDiagnosticsOpen(true);
    else if (view === "reprovision") setProvisioningOpen(true);
  };

  const arrivalsOnly = status?.gate_show_roster === false || status?.gate_type === "tower";
  const deferredSearch = useDeferredValue(search);
  const positions = useMemo(
    () => displayedPositions(model, { search: deferredSearch, category, sort, arrivalsOnly }),
    [model, deferredSearch, category, sort, arrivalsOnly],
  );
  const counts = useMemo(() => rosterCounts(model), [model]);
  // An empty table says why: the search or filter hid every row, or there is none.
  const filtering = deferredSearch !== "" || category !== "";
  const hiddenByFilter = useMemo(
    () => filtering && positions.length === 0 && displayedPositions(model, { search: "", category: "", sort, arrivalsOnly }).length > 0,
    [filtering, positions, model, sort, arrivalsOnly],
  );

  const openHistory = useCallback((id: string, name: string) => {
    setSelected({ id, name });
    setHistoryOpen(true);
  }, []);

  const onRefresh = async () => {
    setRefreshing(true);
    let result: SyncNowResult | null = null;
    try {
      result = await syncNow();
    } catch {
      result = null;
    }
    await reloadRoster();
    announce(refreshAnnouncement(result));
    setRefreshing(false);
  };

  const toggleAutoRecord = () => {
    const next = !autoRecord;
    setAutoRecord(next);
    writeAutoRecord(next);
  };

  const label = gateLabelOf(status, config.gate_id);
  const covered = !enabled;

  return (
    <div className="relative flex h-full flex-col gap-4 bg-slate-50 pb-4">
      <div ref={regionRef} role="status" aria-live="polite" aria-atomic="true" className="sr-only" />
      <input
        ref={focus.inputRef}
        {...{ [SCANNER_INPUT_ATTR]: "" }}
        type="text"
        defaultValue=""
        autoFocus
        tabIndex={-1}
        inputMode="none"
        autoComplete="off"
        spellCheck={false}
        aria-label="Pembaca kartu"
        className="sr-only"
        onChange={scanner.handleInput}
        onKeyDown={scanner.handleKeyDown}
        onPaste={scanner.handlePaste}
        onBlur={focus.focusScanner}
      />

      <div data-console-content="" className={`flex min-h-0 flex-1 flex-col gap-4 ${checkingDimmed ? CHECKING_BLUR : ""}`}>
        <ConsoleHeader status={status} onExport={exp.onExport} exporting={exp.exporting} />

        <div className="flex items-baseline justify-between gap-4 px-6">
          <h1 className="truncate font-display text-3xl font-bold uppercase text-[#054b4c]">{gateHeading(label)}</h1>
          {status?.gate_location && <span className="truncate text-sm font-semibold uppercase text-slate-500">{status.gate_location}</span>}
        </div>

        <StatsStrip counts={counts} />

        <RosterToolbar
          search={search}
          onSearch={setSearch}
          category={category}
          onCategory={setCategory}
          sort={sort}
          onSort={setSort}
          refreshing={refreshing}
          onRefresh={() => void onRefresh()}
          autoRecord={autoRecord}
          onToggleAutoRecord={toggleAutoRecord}
          onSearchIdle={focus.claimFocus}
        />

        <div className="mx-6 flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl border border-[#e2e8f0] bg-white">
          <RosterTable model={model} positions={positions} arrivalsOnly={arrivalsOnly} hiddenByFilter={hiddenByFilter} onOpenHistory={openHistory} />
        </div>
      </div>

      <HistoryDialog open={historyOpen} onClose={() => setHistoryOpen(false)} pesertaId={selected?.id ?? null} name={selected?.name ?? ""} />
      {flow.phase === "evaluating" && <CheckingOverlay dimmed={checkingDimmed} />}
      {flow.phase === "preview" && flow.result && (
        <ScanDecisionDialog
          key={flow.result.scan_id}
          result={flow.result}
          onClose={flow.onClose}
          gateLabel={label}
          onRecord={flow.onRecord}
          autoRecord={autoRecord}
          covered={covered}
          settleRef={flow.settleRef}
        />
      )}
      {diagnosticsOpen && (
        <DiagnosticsPanel
          status={status}
          onStatusChange={setStatus}
          onOpenLog={() => setLogOpen(true)}
          onSimulateScan={flow.onSimulateScan}
          onClearView={() => void clearView()}
          onClose={() => setDiagnosticsOpen(false)}
          onDeviceReset={(next) => {
            setDiagnosticsOpen(false);
            onConfigChange(next);
            setProvisioningOpen(true);
          }}
        />
      )}
      {provisioningOpen && (
        <ProvisioningDialog
          onProvisioned={(next) => {
            onConfigChange(next);
            setProvisioningOpen(false);
          }}
          onCancel={() => setProvisioningOpen(false)}
        />
      )}
      {/* The status pill floats in the corner; beside the disk banner, when
          one is shown, it sits in the banner's row instead of over its text. */}
      <div className="group/foot contents has-[[data-disk-offer]]:mx-6 has-[[data-disk-offer]]:flex has-[[data-disk-offer]]:items-center has-[[data-disk-offer]]:gap-3">
        <StatusCodeBadge status={status} />
        <DiskSeedOffer status={status} />
      </div>
      <DiagnosticLogViewer open={logOpen} onClose={() => setLogOpen(false)} />
      {pendingAdminView && (
        <AdminPasswordDialog
          key={pendingAdminView}
          open
          {...ADMIN_PROMPTS[pendingAdminView]}
          onCancel={() => setPendingAdminView(null)}
          onUnlock={unlockAdminView}
        />
      )}
      <ExportResultDialog
        result={exp.result}
        error={exp.error}
        folderNotice={exp.folderNotice}
        onOpenFolder={() => void exp.onOpenFolder()}
        onClose={exp.onCloseDialog}
      />
    </div>
  );
}
