// Display formats shared by the whole UI: relative times, durations, dates,
// byte sizes, counts and abbreviated revisions. Times are Unix seconds.

const MONTHS = [
  "Januari", "Februari", "Maret", "April", "Mei", "Juni",
  "Juli", "Agustus", "September", "Oktober", "November", "Desember",
];

const countFormat = new Intl.NumberFormat("id-ID");
const localDateTimeFormat = new Intl.DateTimeFormat("id-ID", { dateStyle: "medium", timeStyle: "medium" });

type Maybe<T> = T | null | undefined;

/** Relative time of the header: seconds step, "baru saja" under 10 s, no lower bound. */
export function relativeSyncTime(t: Maybe<number>, now: number): string {
  if (t == null) return "belum pernah";
  const s = Math.floor(now - t);
  if (s < 10) return "baru saja";
  if (s < 60) return `${s} detik lalu`;
  if (s < 3600) return `${Math.floor(s / 60)} menit lalu`;
  if (s < 86400) return `${Math.floor(s / 3600)} jam lalu`;
  return `${Math.floor(s / 86400)} hari lalu`;
}

/** Age of a snapshot commit: no seconds step, "baru saja" under a minute. */
export function relativeCommitAge(t: number, now: number): string {
  const s = Math.max(0, Math.floor(now - t));
  if (s < 60) return "baru saja";
  if (s < 3600) return `${Math.floor(s / 60)} menit lalu`;
  if (s < 86400) return `${Math.floor(s / 3600)} jam lalu`;
  return `${Math.floor(s / 86400)} hari lalu`;
}

export function durationText(s: Maybe<number>): string {
  if (s == null) return "—";
  if (s < 60) return `${Math.floor(s)} detik`;
  if (s < 3600) return `${Math.floor(s / 60)} menit`;
  if (s < 86400) return `${Math.floor(s / 3600)} jam`;
  return `${Math.floor(s / 86400)} hari`;
}

function dateOf(t: number): Date | null {
  const d = new Date(t * 1000);
  return Number.isFinite(d.getTime()) ? d : null;
}

export function formatLocalDateTime(t: Maybe<number>): string {
  if (t == null) return "—";
  const d = dateOf(t);
  return d ? localDateTimeFormat.format(d) : "—";
}

export function lastSyncSentence(t: Maybe<number>): string {
  if (t == null) return "Belum pernah sinkron sejak aplikasi dijalankan.";
  const d = dateOf(t);
  if (!d) return "Waktu sinkronisasi tidak terbaca.";
  return `Sinkronisasi terakhir berhasil: ${localDateTimeFormat.format(d)}`;
}

const two = (n: number) => String(n).padStart(2, "0");

/**
 * "{day} {month} {year}, {HH}:{MM} WIB" in the machine's local time. Takes an
 * ISO text (the roster) or Unix seconds (the history); anything that is no
 * valid time gives "—".
 */
export function formatWibDateTime(value: Maybe<string | number>): string {
  if (value == null || value === "") return "—";
  const d = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  if (!Number.isFinite(d.getTime())) return "—";
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())} WIB`;
}

/** 1024-based sizes with a full stop as the decimal mark. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const m = n / 1048576;
  if (m < 1) return `${(n / 1024).toFixed(0)} KB`;
  if (m < 1024) return `${m.toFixed(1)} MB`;
  return `${(m / 1024).toFixed(2)} GB`;
}

/** Counts with Indonesian digit grouping. */
export function formatCount(n: Maybe<number>): string {
  return countFormat.format(n ?? 0);
}

export const rev8 = (s: string) => s.slice(0, 8);
export const rev12 = (s: string) => `${s.slice(0, 12)}…`;
