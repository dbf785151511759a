// The diagnostics panel's self-contained actions: heartbeat send and
// simulation, attendance exchange, simulated scans and the source probe.
// Each keeps its own running flag and result; only the simulated scans and
// the probe report failures to the panel's error slot.

import { useState } from "react";
import { formatCount } from "../format/format";
import { probeRepositorySources, sendTelemetryNow, simulateTelemetry, syncAttendanceNow } from "../ipc/commands";
import type { RosterEntry, SourceProbe } from "../ipc/types";
import { rejectionText } from "../ui/feedback";
import { AMBER_BUTTON, PanelSection, QUIET_BUTTON, ResultText } from "./panelParts";
import {
  attendanceResultLine,
  failedAttendanceOutcome,
  probesDisagree,
  telemetryResultLine,
  type AttendanceSyncOutcome,
  type TelemetryOutcome,
} from "./panelTexts";

const SIMULATED_STATES = ["degraded", "offline", "error"] as const;
type SimulatedState = (typeof SIMULATED_STATES)[number];

/** "Kirim heartbeat sekarang" and the three simulated reports; disabled while reporting is off. */
export function TelemetryActions({ enabled }: { enabled: boolean }) {
  const [sending, setSending] = useState(false);
  const [simulating, setSimulating] = useState<SimulatedState | null>(null);
  const [result, setResult] = useState<TelemetryOutcome | null>(null);

  const run = async (call: () => Promise<unknown>) => {
    try {
      setResult((await call()) as TelemetryOutcome);
    } catch (e) {
      setResult({ sent: false, error: rejectionText(e) });
    }
  };
  const send = async () => {
    setSending(true);
    await run(sendTelemetryNow);
    setSending(false);
  };
  const simulate = async (state: SimulatedState) => {
    setSimulating(state);
    await run(() => simulateTelemetry(state));
    setSimulating(null);
  };

  return (
    <div className="mt-2 space-y-2">
      <button type="button" disabled={sending || !enabled} onClick={() => void send()} className={QUIET_BUTTON}>
        {sending ? "Mengirim…" : "Kirim heartbeat sekarang"}
      </button>
      <p className="text-[11px] text-slate-500">
        Kirim satu laporan yang mengaku dalam kondisi tertentu, untuk menguji tampilan armada di command center. Ditandai sebagai simulasi;
        keadaan gate ini tidak berubah dan laporan sebenarnya kembali terkirim pada siklus berikutnya.
      </p>
      <div className="flex gap-2">
        {SIMULATED_STATES.map((state) => (
          <button
            key={state}
            type="button"
            disabled={simulating !== null || !enabled}
            onClick={() => void simulate(state)}
            className={AMBER_BUTTON}
          >
            {simulating === state ? "…" : state}
          </button>
        ))}
      </div>
      {result && <ResultText line={telemetryResultLine(result)} />}
    </div>
  );
}

export function AttendanceExchange() {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<AttendanceSyncOutcome | null>(null);
  const exchange = async () => {
    setRunning(true);
    try {
      setResult((await syncAttendanceNow()) as unknown as AttendanceSyncOutcome);
    } catch (e) {
      setResult(failedAttendanceOutcome(rejectionText(e)));
    }
    setRunning(false);
  };
  return (
    <PanelSection title="Kehadiran Antar Perangkat">
      <p className="text-[11px] text-slate-500">
        Beberapa perangkat dapat melayani satu gate. Pertukaran ini membuat check-in di perangkat sebelah dikenali di sini. Kegagalannya tidak
        menutup gate dan tidak menghilangkan data — percobaan berikutnya membawa semuanya.
      </p>
      <button type="button" disabled={running} onClick={() => void exchange()} className={`mt-2 ${QUIET_BUTTON}`}>
        {running ? "Menyinkronkan…" : "Sinkronkan kehadiran sekarang"}
      </button>
      {result && <ResultText line={attendanceResultLine(result)} />}
    </PanelSection>
  );
}

export const SIMULATED_SCAN_LIMIT = 10;

export interface SimulatedScansProps {
  roster: RosterEntry[];
  onSimulateScan: (pesertaId: string) => Promise<void>;
  /** Starts an action of the error slot: clears it. */
  clearError: () => void;
  setError: (text: string) => void;
  onClose: () => void;
}

export function SimulatedScans({ roster, onSimulateScan, clearError, setError, onClose }: SimulatedScansProps) {
  const [pending, setPending] = useState<string | null>(null);
  const scan = async (id: string) => {
    setPending(id);
    clearError();
    try {
      await onSimulateScan(id);
      onClose();
    } catch (e) {
      setError(rejectionText(e));
    }
    setPending(null);
  };
  return (
    <PanelSection title="Simulasi Pindai">
      <p className="text-[11px] text-slate-500">
        Menjalankan kredensial peserta melalui alur pemindaian yang sebenarnya — termasuk pemuatan foto dan pencatatan check-in. Ditandai sebagai
        simulasi dan bisa dihapus kapan saja.
      </p>
      {roster.length === 0 ? (
        <p className="mt-2 text-xs text-slate-500">Belum ada peserta terdaftar pada gate ini.</p>
      ) : (
        <>
          <ul className="scrollbar-thin mt-2 max-h-48 space-y-1 overflow-y-auto">
            {roster.slice(0, SIMULATED_SCAN_LIMIT).map((p) => (
              <li key={p.peserta_id}>
                <button
                  type="button"
                  disabled={!p.card_bound || pending !== null}
                  onClick={() => void scan(p.peserta_id)}
                  className="flex w-full items-center gap-2 rounded-md border border-slate-200 px-2 py-1 text-left text-xs hover:bg-slate-50"
                >
                  <span
                    title={p.photo_available ? "Foto tersedia" : "Foto tidak tersedia"}
                    className={`h-2 w-2 shrink-0 rounded-full ${p.photo_available ? "bg-zo" : "bg-slate-300"}`}
                  />
                  <span className="min-w-0 flex-1 truncate text-slate-800">{p.name}</span>
                  <span className="shrink-0 font-mono text-[10px] text-slate-500">{p.peserta_id}</span>
                  <span className="shrink-0 font-semibold text-zo">{!p.card_bound ? "Tanpa kartu" : pending === p.peserta_id ? "…" : "Pindai"}</span>
                </button>
              </li>
            ))}
          </ul>
          {roster.length > SIMULATED_SCAN_LIMIT && (
            <p className="mt-1 text-[11px] text-slate-500">{`${SIMULATED_SCAN_LIMIT} dari ${formatCount(roster.length)} peserta ditampilkan.`}</p>
          )}
        </>
      )}
    </PanelSection>
  );
}

function ProbeCard({ probe }: { probe: SourceProbe }) {
  const ok = probe.reachable;
  return (
    <li className={`rounded-lg border px-2 py-1.5 text-xs ${ok ? "border-emerald-200 bg-emerald-50" : "border-red-200 bg-red-50"}`}>
      <div className="flex items-center justify-between gap-2">
        <span className={`font-semibold [font-variant-caps:small-caps] ${ok ? "text-emerald-800" : "text-red-700"}`}>
          {`${probe.is_mirror ? `Mirror ${probe.position}` : "Utama"} · ${probe.transport}`}
        </span>
        <span className="font-mono text-[11px] text-slate-600">{ok ? `${probe.elapsed_seconds.toFixed(1)}s` : "gagal"}</span>
      </div>
      <div className="break-all font-mono text-[11px] text-slate-700">{probe.url}</div>
      {probe.commit && <div className="font-mono text-[11px] text-slate-500">{`tip ${probe.commit.slice(0, 12)}…`}</div>}
      {probe.error && <div className="text-red-700">{probe.error}</div>}
    </li>
  );
}

export function SourceProbeSection({ clearError, setError }: { clearError: () => void; setError: (text: string) => void }) {
  const [probing, setProbing] = useState(false);
  const [probes, setProbes] = useState<SourceProbe[] | null>(null);
  const probe = async () => {
    setProbing(true);
    clearError();
    setProbes(null);
    try {
      setProbes(await probeRepositorySources());
    } catch (e) {
      setError(rejectionText(e));
    }
    setProbing(false);
  };
  return (
    <div className="space-y-2">
      <button type="button" disabled={probing} onClick={() => void probe()} className={QUIET_BUTTON}>
        {probing ? "Menguji sumber…" : "Uji semua sumber (utama + mirror)"}
      </button>
      {probes && (
        <ul className="space-y-1.5">
          {probes.map((p) => (
            <ProbeCard key={`${p.position}-${p.url}`} probe={p} />
          ))}
        </ul>
      )}
      {probes && probesDisagree(probes) && (
        <p className="rounded-lg border border-amber-200 bg-amber-50 px-2 py-1.5 text-xs text-amber-800">
          Sumber-sumber ini menyajikan commit yang berbeda — berarti isinya bukan repository yang sama. Laporkan ke tim server sebelum mengandalkan
          failover.
        </p>
      )}
    </div>
  );
}
