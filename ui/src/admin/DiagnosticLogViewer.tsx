import { Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { failureText } from "../ipc/client";
import { getDiagnosticLog } from "../ipc/commands";
import { CloseButton } from "../ui/Sheet";
import { LAYER_LEVEL, useEscapeLayer } from "../ui/escapeLayers";
import type { DiagnosticEntry, DiagnosticLogPage, LogLevel } from "../ipc/types";
import { LEVEL_STYLES, LOG_LEVELS, logCopyText, logTimeOfDay } from "./logFormat";

export const LOG_REFRESH_MS = 2000;
export const LOG_LIMIT = 1000;
export const COPIED_MS = 1500;

export interface FilterChipProps {
  label: string;
  active: boolean;
  onClick: () => void;
}

export function FilterChip({ label, active, onClick }: FilterChipProps) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={`rounded-full border px-2.5 py-0.5 font-mono text-xs ${
        active ? "border-zo font-bold text-zo" : "border-slate-200 text-slate-500 hover:border-slate-300"
      }`}
    >
      {label}
    </button>
  );
}

const styleOf = (level: string) => LEVEL_STYLES[level as LogLevel] ?? LEVEL_STYLES.info;

function LogRow({ entry }: { entry: DiagnosticEntry }) {
  const style = styleOf(entry.level);
  return (
    <li className="flex items-start gap-2 px-3 py-0.5">
      <span className="shrink-0 text-slate-400">{logTimeOfDay(entry.timestamp)}</span>
      <span className={`w-12 shrink-0 rounded px-1 text-center text-[10px] font-semibold uppercase leading-4 ${style.badge}`}>{entry.level.toUpperCase()}</span>
      <span className="w-20 shrink-0 truncate text-slate-500" title={entry.stage}>
        {entry.stage}
      </span>
      <span className="w-40 shrink-0 truncate text-slate-500" title={entry.source ?? "tanpa file"}>
        {entry.source ?? "—"}
      </span>
      <span className={`min-w-0 flex-1 whitespace-pre-wrap break-words ${style.message}`}>{entry.message}</span>
    </li>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      <span className="mr-1 w-10 text-xs font-semibold text-slate-500">{label}</span>
      {children}
    </div>
  );
}

/**
 * The diagnostics log in a full-window dialog: the newest entries first,
 * filtered by file and minimum level, reloaded every 2 s while auto-refresh
 * is on, copyable as report lines. It stays mounted with the console, so its
 * filters and last page survive closing; closed, it draws nothing and loads
 * nothing.
 */
export function DiagnosticLogViewer({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [page, setPage] = useState<DiagnosticLogPage | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [minLevel, setMinLevel] = useState<LogLevel>("trace");
  const [autoRefresh, setAutoRefresh] = useState(true);
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const latestLoad = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    try {
      const next = await getDiagnosticLog({ limit: LOG_LIMIT, offset: 0, source, minLevel });
      if (ticket !== latestLoad.current) return;
      setPage(next);
      setError("");
    } catch (e) {
      if (ticket === latestLoad.current) setError(failureText(e, String(e)));
    }
  }, [source, minLevel]);

  useEffect(() => {
    if (!open) return;
    void load();
    if (!autoRefresh) return;
    const timer = setInterval(() => void load(), LOG_REFRESH_MS);
    return () => clearInterval(timer);
  }, [open, autoRefresh, load]);

  const rootRef = useRef<HTMLDivElement | null>(null);
  useEscapeLayer(open, rootRef, LAYER_LEVEL.logViewer, onClose);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!open) return null;

  const entries = page?.entries ?? [];
  const errors = page?.counts.error ?? 0;
  const warnings = page?.counts.warn ?? 0;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(logCopyText(entries));
      setCopied(true);
    } catch {
      setError("Clipboard tidak tersedia.");
    }
  };

  return (
    <div ref={rootRef} style={{ zIndex: LAYER_LEVEL.logViewer }} className="fixed inset-0 bg-slate-900/50 p-6">
      <div role="dialog" aria-modal="true" aria-label="Log Diagnostik" className="mx-auto flex h-full max-w-[1152px] flex-col rounded-2xl bg-white shadow-2xl">
        <div className="flex items-start justify-between gap-4 border-b border-slate-100 px-5 py-4">
          <div>
            <h2 className="font-display text-lg font-semibold text-slate-900">Log Diagnostik</h2>
            <p className="text-xs text-slate-500">
              {`Siklus sinkronisasi ke-${page?.cycle ?? 0}`}
              {" · "}
              {`${entries.length} baris ditampilkan ·`}{" "}
              <span className={errors > 0 ? "font-bold text-red-600" : undefined}>{`${errors} error`}</span>
              {", "}
              <span className={warnings > 0 ? "font-bold text-amber-600" : undefined}>{`${warnings} warning`}</span>
            </p>
          </div>
          <CloseButton label="Tutup log" onClick={onClose} glyph="×" className="h-8 w-8 text-xl" />
        </div>

        <div className="space-y-2 border-b border-slate-100 px-5 py-3">
          <Row label="File">
            <FilterChip label="Semua" active={source === null} onClick={() => setSource(null)} />
            {(page?.sources ?? []).map((s) => (
              <FilterChip key={s} label={s} active={source === s} onClick={() => setSource(s)} />
            ))}
          </Row>
          <div className="flex flex-wrap items-center justify-between gap-2">
            <Row label="Level">
              {LOG_LEVELS.map((l) => (
                <FilterChip key={l} label={`≥ ${l}`} active={minLevel === l} onClick={() => setMinLevel(l)} />
              ))}
            </Row>
            <div className="flex items-center gap-3">
              <label className="flex items-center gap-1.5 text-xs text-slate-600">
                <input type="checkbox" checked={autoRefresh} onChange={(e) => setAutoRefresh(e.target.checked)} />
                Auto-refresh
              </label>
              <button type="button" onClick={() => void load()} className="h-8 rounded-lg border border-slate-200 px-3 text-xs font-medium text-slate-700 hover:bg-slate-50">
                Muat ulang
              </button>
              <button type="button" onClick={() => void copy()} className="h-8 rounded-lg bg-zo px-3 text-xs font-semibold text-white hover:bg-zo-dark">
                {copied ? "Tersalin" : "Salin"}
              </button>
            </div>
          </div>
        </div>

        {error && <div role="alert" className="bg-red-50 px-5 py-2 text-sm text-red-700">{error}</div>}

        <div className="scrollbar-thin min-h-0 flex-1 overflow-y-auto py-2 font-mono text-xs">
          {entries.length === 0 ? (
            <p className="px-5 py-4 text-slate-500">Belum ada catatan untuk filter ini.</p>
          ) : (
            <ul>
              {entries.map((e, i) => (
                <Fragment key={e.seq}>
                  {i > 0 && entries[i - 1].cycle !== e.cycle && (
                    <li role="separator" className="mx-3 my-1 flex items-center gap-2 text-[10px] tracking-wide text-slate-400 [font-variant-caps:small-caps]">
                      <span className="h-px flex-1 bg-slate-200" />
                      {`siklus #${entries[i - 1].cycle}`}
                      <span className="h-px flex-1 bg-slate-200" />
                    </li>
                  )}
                  <LogRow entry={e} />
                </Fragment>
              ))}
            </ul>
          )}
        </div>

        <div className="border-t border-slate-100 px-5 py-2 text-[11px] text-slate-500">
          Tersimpan di <span className="font-mono">{page?.path ?? "(hanya di memori)"}</span>
          {" · tidak memuat nilai kredensial maupun nama peserta, aman untuk dilampirkan ke laporan."}
        </div>
      </div>
    </div>
  );
}
