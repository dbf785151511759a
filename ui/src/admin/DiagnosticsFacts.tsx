import { durationText, formatCount, formatLocalDateTime } from "../format/format";
import type { SyncStatus } from "../ipc/types";
import { InfoRow, PanelSection } from "./panelParts";
import { gateModeText } from "./panelTexts";

function schedule(s: Partial<SyncStatus>): string | null {
  if (!s.gate_checkin_start) return null;
  return s.gate_checkout_start ? `${s.gate_checkin_start} → ${s.gate_checkout_start}` : s.gate_checkin_start;
}

/** The gate and snapshot facts of the diagnostics panel. */
export function GateAndSnapshotFacts({ status }: { status: SyncStatus | null }) {
  const s: Partial<SyncStatus> = status ?? {};
  const active = s.scanner_state === "active";
  return (
    <>
      <PanelSection title="Gate">
        <dl>
          <InfoRow label="ID Gate" value={s.configured_gate_id ?? "Belum diprovisioning"} mono />
          <InfoRow label="Nama gate" value={s.gate_name} />
          <InfoRow label="Kode gate" value={s.gate_code} mono />
          <InfoRow label="Jenis" value={s.gate_type} />
          <InfoRow label="Mode" value={gateModeText(s.gate_mode)} />
          <InfoRow label="Lokasi" value={s.gate_location} />
          <InfoRow label="ID perangkat" value={s.device_id} mono />
          <InfoRow label="Tanggal" value={s.gate_date} />
          <InfoRow label="Jadwal" value={schedule(s)} />
          <InfoRow label="Status scanner" value={active ? "Aktif" : "Fail-closed"} tone={active ? "ok" : "warn"} />
        </dl>
      </PanelSection>
      <PanelSection title="Snapshot aktif">
        <dl>
          <InfoRow label="Revisi" value={s.active_revision} mono />
          <InfoRow label="Commit" value={s.active_commit?.slice(0, 12)} mono />
          <InfoRow label="Dibuat server" value={s.snapshot_generated_at} mono />
          <InfoRow label="Diaktifkan" value={formatLocalDateTime(s.activated_at)} />
          <InfoRow label="Usia snapshot" value={durationText(s.snapshot_age_seconds)} />
          <InfoRow label="Peserta" value={formatCount(s.participant_count)} />
          <InfoRow label="Entri ACL" value={formatCount(s.acl_entry_count)} />
          <InfoRow label="Foto tersedia" value={formatCount(s.photos_available)} />
        </dl>
      </PanelSection>
    </>
  );
}

/** The sync facts; `auditTotal` is the ledger's record count once loaded. */
export function SyncFacts({ status, auditTotal }: { status: SyncStatus | null; auditTotal: number | null }) {
  const s: Partial<SyncStatus> = status ?? {};
  const mirrors = s.repository_mirrors ?? [];
  const fellBack = s.last_repository_url != null && s.last_repository_url !== s.repository_url;
  return (
    <PanelSection title="Sinkronisasi">
      <dl>
        <InfoRow label="Repository" value={s.repository_url} mono wrap />
        {mirrors.length > 0 && <InfoRow label="Mirror cadangan" value={mirrors.join("\n")} mono wrap />}
        {fellBack && (
          <InfoRow label="Sumber terakhir" value={`${s.last_repository_url}\n(mirror — server utama tidak terjangkau)`} mono wrap tone="warn" />
        )}
        <InfoRow label="Interval" value={`${s.poll_interval_seconds ?? 0} detik`} />
        <InfoRow label="Percobaan terakhir" value={formatLocalDateTime(s.last_attempt_at)} />
        <InfoRow label="Sukses terakhir" value={formatLocalDateTime(s.last_success_at)} tone={s.stale ? "warn" : undefined} />
        <InfoRow label="Durasi" value={s.last_duration_seconds == null ? null : `${s.last_duration_seconds.toFixed(2)} detik`} />
        <InfoRow label="Hasil" value={s.last_result} />
        <InfoRow
          label="Kegagalan beruntun"
          value={formatCount(s.consecutive_failures)}
          tone={(s.consecutive_failures ?? 0) > 0 ? "warn" : undefined}
        />
        <InfoRow label="Audit lokal" value={formatCount(auditTotal)} />
        {s.last_seeded_at != null && (
          <>
            <InfoRow label="Disalin dari disk" value={formatLocalDateTime(s.last_seeded_at)} />
            <InfoRow label="Sumber disk" value={s.last_seeded_from} mono wrap />
          </>
        )}
        {s.active_from_disk && <InfoRow label="Snapshot aktif" value="dari disk, belum dikonfirmasi server" tone="warn" />}
      </dl>
    </PanelSection>
  );
}

/** The reporting facts that head the telemetry section. */
export function TelemetryFacts({ status }: { status: SyncStatus | null }) {
  const s: Partial<SyncStatus> = status ?? {};
  return (
    <dl>
      <InfoRow label="Pelaporan" value={s.telemetry_enabled ? "aktif" : "nonaktif"} tone={s.telemetry_enabled === false ? "warn" : undefined} />
      <InfoRow label="Endpoint" value={s.telemetry_endpoint} mono wrap />
      <InfoRow label="Interval" value={`${s.telemetry_interval_seconds ?? 0} detik`} />
    </dl>
  );
}
