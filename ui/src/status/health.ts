// What the header derives from a status: the health chip, the sync
// indicator's sentence and the six health checks of the tooltip.

import { durationText, formatCount, lastSyncSentence, rev8 } from "../format/format";
import type { SyncStatus } from "../ipc/types";

export type CheckState = "ok" | "warn" | "fail";

export interface HealthCheck {
  label: string;
  state: CheckState;
  detail: string;
}

export type ChipTone = "red" | "amber" | "green";

export interface HeaderValues {
  lastSync: number | null;
  sourceWord: string;
  active: boolean;
  needsAttention: boolean;
  chipLabel: string;
  chipTone: ChipTone;
  qrAccepted: boolean;
  indicatorHealthy: boolean;
}

export function headerValues(status: SyncStatus | null): HeaderValues {
  const s = status;
  const fromDisk = s?.active_from_disk === true;
  const lastSync = s?.last_success_at ?? (fromDisk ? (s?.last_seeded_at ?? null) : null);
  const active = s?.scanner_state === "active";
  const failures = s?.consecutive_failures ?? 0;
  const needsAttention = active && (s?.stale === true || s?.suspicious === true || failures > 0);
  const chipLabel = !active ? "Fail-closed" : needsAttention ? "Perlu perhatian" : "Sehat";
  return {
    lastSync,
    sourceWord: s?.last_success_at == null && fromDisk ? "Dari disk" : "Sinkron",
    active,
    needsAttention,
    chipLabel,
    chipTone: !active ? "red" : needsAttention ? "amber" : "green",
    qrAccepted: s?.gate_qr_supported === true,
    indicatorHealthy: lastSync != null && failures === 0 && s?.stale !== true,
  };
}

/** The health chip's accessible label, one line per fact. */
export function healthChipLines(status: SyncStatus | null, v: HeaderValues): string[] {
  const lines = [v.chipLabel];
  if (v.active && status) {
    if (status.stale) lines.push("Gate belum berhasil menghubungi server melebihi batas kesegaran.");
    if (status.suspicious) lines.push("Snapshot ditandai mencurigakan dan tidak diaktifkan.");
    if ((status.consecutive_failures ?? 0) > 0)
      lines.push(`${status.consecutive_failures} sinkronisasi gagal berturut-turut.`);
    if (status.pinned_commit) lines.push("Sinkronisasi otomatis ditahan karena revisi terakhir ditolak.");
  } else {
    lines.push("Belum ada snapshot aktif — semua kartu ditolak sampai sinkronisasi berhasil.");
  }
  if (status?.last_error_message) lines.push(`Kesalahan terakhir: ${status.last_error_message}`);
  lines.push(lastSyncSentence(v.lastSync));
  return lines;
}

export function syncIndicatorSentence(
  syncing: boolean,
  healthy: boolean,
  lastSync: number | null,
  intervalSeconds: number | null,
): string {
  let sentence = syncing
    ? "Sedang menyinkronkan."
    : healthy
      ? "Sinkronisasi terakhir berhasil."
      : lastSync == null
        ? "Belum pernah berhasil sinkron."
        : "Sinkronisasi terakhir gagal atau data sudah kedaluwarsa.";
  if (intervalSeconds) sentence += ` Sinkronisasi otomatis tiap ${intervalSeconds} detik.`;
  return sentence;
}

export function gateHealthChecks(status: SyncStatus | null): HealthCheck[] {
  const s = status;
  const active = s?.scanner_state === "active";
  const interval = s?.poll_interval_seconds ?? 60;
  const failures = s?.consecutive_failures ?? 0;
  const message = s?.last_error_message;
  return [
    {
      label: "Snapshot aktif",
      state: active ? "ok" : "fail",
      detail: active
        ? `${formatCount(s?.participant_count)} peserta, ${formatCount(s?.acl_entry_count)} entri ACL`
        : "Belum ada snapshot; semua kartu ditolak.",
    },
    {
      label: "Kontak server",
      state: s?.stale ? "warn" : "ok",
      detail: s?.stale
        ? "Belum berhasil menghubungi server melebihi batas; gate melayani data tersimpan."
        : `Terhubung; sinkronisasi berjalan tiap ${interval} detik.`,
    },
    {
      label: "Sinkronisasi terakhir",
      state: failures > 0 ? "warn" : "ok",
      detail:
        failures > 0
          ? `${failures} kali gagal berturut-turut${message ? ` — ${message}` : ""}`
          : "Berhasil tanpa kegagalan beruntun.",
    },
    {
      label: "Data terakhir berubah",
      state: "ok",
      detail: active
        ? `${durationText(s?.snapshot_age_seconds)} lalu — revisi ${s?.active_revision ? rev8(s.active_revision) : "—"}`
        : "Tidak ada data untuk dinilai.",
    },
    {
      label: "Integritas snapshot",
      state: s?.suspicious ? "warn" : "ok",
      detail: s?.suspicious
        ? "Snapshot ditandai mencurigakan dan tidak diaktifkan."
        : "Lolos pemeriksaan; tidak ada penurunan data mendadak.",
    },
    {
      label: "Sinkron otomatis",
      state: s?.pinned_commit ? "warn" : "ok",
      detail: s?.pinned_commit ? "Ditahan karena revisi terakhir ditolak." : `Berjalan tiap ${interval} detik.`,
    },
  ];
}

/** The tooltip's closing line. */
export function healthSummary(checks: HealthCheck[]): { ok: boolean; text: string } {
  const n = checks.filter((c) => c.state !== "ok").length;
  return n === 0
    ? { ok: true, text: "Semua pemeriksaan aman." }
    : { ok: false, text: `${n} dari 6 pemeriksaan perlu perhatian.` };
}
