// Text forms of diagnostics entries: the time of day shown in the viewer and
// the plain-text lines copied for a report.

import type { DiagnosticEntry, LogLevel } from "../ipc/types";

export const LOG_LEVELS: LogLevel[] = ["trace", "debug", "info", "warn", "error"];

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** Local "HH:MM:SS.mmm" of a Unix time in seconds. */
export function logTimeOfDay(timestamp: number): string {
  const d = new Date(timestamp * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function isoTime(timestamp: number): string {
  const d = new Date(timestamp * 1000);
  return Number.isFinite(d.getTime()) ? d.toISOString() : String(timestamp);
}

/**
 * The entries as shown (newest first) turned into report lines, oldest
 * first, joined by line feeds:
 * "{UTC ISO time} [{LEVEL}] cycle={cycle} stage={stage} file={source or -} :: {message}".
 */
export function logCopyText(entries: DiagnosticEntry[]): string {
  return [...entries]
    .reverse()
    .map(
      (e) =>
        `${isoTime(e.timestamp)} [${e.level.toUpperCase()}] cycle=${e.cycle} stage=${e.stage} file=${e.source ?? "-"} :: ${e.message}`,
    )
    .join("\n");
}

/** Message colour and badge colours of each level. */
export const LEVEL_STYLES: Record<LogLevel, { message: string; badge: string }> = {
  trace: { message: "text-slate-400", badge: "bg-slate-100 text-slate-500" },
  debug: { message: "text-slate-500", badge: "bg-slate-100 text-slate-700" },
  info: { message: "text-teal-700", badge: "bg-teal-50 text-teal-800" },
  warn: { message: "text-amber-700", badge: "bg-amber-50 text-amber-700" },
  error: { message: "text-red-600", badge: "bg-red-50 text-red-700" },
};
