import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { flushSync } from "react-dom";
import { rev12 } from "../format/format";
import { getGateConfig, seedFromDisk, setGateConfig } from "../ipc/commands";
import type { GateConfigView } from "../ipc/types";
import { ErrorLine, TransferProgress, rejectionText } from "../ui/feedback";
import { LAYER_LEVEL } from "../ui/escapeLayers";
import { Sheet } from "../ui/Sheet";
import { DiskSeedSection } from "./DiskSeedSection";
import { GateSummary } from "./GateSummary";
import { serverCandidate } from "./gateLookup";
import { isStrictGateMatch, mirrorList } from "./gates";
import { useDiskSources } from "./useDiskSources";
import { useDiskCopy, useGateSearch } from "./useGateSearch";
import { Field, INPUT_CLASS, keyPlaceholder } from "./wizard/fields";
import { localListNote } from "./wizard/GateStep";

export interface ProvisioningDialogProps {
  /** Called with the configuration returned by the main save. */
  onProvisioned: (config: GateConfigView) => void;
  onCancel: () => void;
}

type SingleField = "url" | "mirrors";

export const DEFAULT_POLL_SECONDS = 60;
export const SAVED_MARK_MS = 2000;

/** The poll interval a typed text stands for: the number, or 60 for no number or 0. */
export function pollIntervalOf(text: string): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? DEFAULT_POLL_SECONDS : n;
}

const NOT_PROVISIONED_HINT = "Mesin belum diprovisioning — simpan lewat tombol utama.";

/**
 * Re-provisioning from the console: find the gate by the code the
 * administrator hands out (strict match), change the sources, the key and
 * the poll interval, and optionally activate a disk copy without the
 * network. One form; its state goes when the dialog closes.
 */
export function ProvisioningDialog({ onProvisioned, onCancel }: ProvisioningDialogProps) {
  const provisioned = useRef(onProvisioned);
  provisioned.current = onProvisioned;

  const [loaded, setLoaded] = useState(false);
  const [storedGate, setStoredGate] = useState<{ id: string | null; code: string | null }>({ id: null, code: null });

  const [error, setError] = useState("");
  const gates = useGateSearch(setError);
  const { query, discovery, selected, searching } = gates;
  const [manualId, setManualId] = useState("");

  const [url, setUrl] = useState("");
  const [mirrors, setMirrors] = useState("");
  const [sshKey, setSshKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [interval, setIntervalSeconds] = useState(DEFAULT_POLL_SECONDS);
  const [keyStored, setKeyStored] = useState(false);
  const [replacingKey, setReplacingKey] = useState(false);

  const [saving, setSaving] = useState(false);
  const [savingField, setSavingField] = useState<SingleField | null>(null);
  const [savedField, setSavedField] = useState<SingleField | null>(null);

  const { disks, scanning, rescan } = useDiskSources();
  const { seeding, copy, seed } = useDiskCopy(setError, gates.forget);
  const [activateOffline, setActivateOffline] = useState(false);

  useEffect(() => {
    getGateConfig().then(
      (c) => {
        setUrl(c.repository_url);
        setMirrors(c.repository_mirrors.join("\n"));
        setIntervalSeconds(c.poll_interval_seconds);
        setKeyStored(c.has_ssh_key);
        setStoredGate({ id: c.gate_id, code: c.gate_code });
        if (c.gate_code) gates.setQuery(c.gate_code);
        else if (c.gate_id) setManualId(c.gate_id);
        setLoaded(true);
      },
      (e) => {
        setError(rejectionText(e));
        setLoaded(true);
      },
    );
  }, []);

  const matches = useMemo(() => (discovery ? discovery.gates.filter((g) => isStrictGateMatch(g, query)) : []), [discovery, query]);
  const noMatch = discovery !== null && query.trim() !== "" && matches.length === 0;
  const hasStoredGate = storedGate.id != null;
  const offline = activateOffline && copy !== null;

  const lookup = async () => {
    if (query.trim() === "") return;
    await gates.search({ localFirst: offline, hasCopy: copy !== null, server: serverCandidate(url, mirrors, sshKey, passphrase) });
  };

  const saveGate = async (gateId: string, gateCode: string | null) => {
    setSaving(true);
    setError("");
    const keyGiven = sshKey.trim() !== "";
    try {
      const config = await setGateConfig({
        gateId,
        gateCode,
        repositoryUrl: url.trim(),
        repositoryMirrors: mirrorList(mirrors),
        sshPrivateKey: keyGiven || replacingKey ? sshKey : undefined,
        sshKeyPassphrase: keyGiven ? passphrase : undefined,
        pollIntervalSeconds: interval,
        deferSync: offline,
      });
      // The stored gate is now this one, also when the activation below
      // fails: a later single-field save must not bring the old gate back.
      setStoredGate({ id: config.gate_id, code: config.gate_code });
      setKeyStored(config.has_ssh_key);
      if (offline && copy) await seedFromDisk(copy.from.path, true);
      provisioned.current(config);
    } catch (e) {
      setError(rejectionText(e));
    }
    setSaving(false);
  };

  // `button`: the button pressed. It is disabled while the save runs, which
  // drops the focus to the page body, where Escape no longer reaches the
  // dialog; the focus goes back to it afterwards.
  const saveField = async (field: SingleField, button: HTMLButtonElement) => {
    if (!hasStoredGate) return;
    setSavingField(field);
    setSavedField(null);
    setError("");
    try {
      await setGateConfig({
        gateId: storedGate.id,
        gateCode: storedGate.code,
        ...(field === "url" ? { repositoryUrl: url.trim() } : { repositoryMirrors: mirrorList(mirrors) }),
      });
      setSavedField(field);
      setTimeout(() => setSavedField((f) => (f === field ? null : f)), SAVED_MARK_MS);
    } catch (e) {
      setError(rejectionText(e));
    }
    flushSync(() => setSavingField(null));
    const active = document.activeElement;
    if ((active === null || active === document.body) && button.isConnected) button.focus();
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (!loaded || saving || searching || query.trim() === "") return;
    if (selected) void saveGate(selected.id, selected.code ?? null);
    else void lookup();
  };

  const fieldButton = (field: SingleField, extraDisabled = false) => (
    <button
      type="button"
      title={hasStoredGate ? undefined : NOT_PROVISIONED_HINT}
      disabled={!loaded || !hasStoredGate || savingField !== null || extraDisabled}
      onClick={(e) => void saveField(field, e.currentTarget)}
      className="h-9 shrink-0 rounded-lg border border-zo px-3 text-xs font-semibold text-zo hover:bg-zo-pale"
    >
      {savingField === field ? "Menyimpan…" : savedField === field ? "Tersimpan ✓" : "Simpan"}
    </button>
  );

  const showKeyRow = keyStored && !replacingKey;
  const submitLabel = saving ? "Menyimpan…" : selected ? "Simpan & Sinkronkan" : "Cari Gate";

  return (
    <Sheet
      title="Provisioning Gate"
      intro="Isi kode gate yang diberikan administrator. Nilai ini tidak pernah diambil dari kartu yang dipindai maupun dipilih sendiri oleh aplikasi."
      closeLabel="Tutup provisioning"
      onCancel={onCancel}
      onSubmit={onSubmit}
      level={LAYER_LEVEL.provisioning}
      cardClass="max-w-[64rem] space-y-4"
    >
      <div className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
        Selama gate belum diprovisioning dan snapshot belum tervalidasi, semua pemindaian ditolak (fail-closed). Konsol tetap berjalan di
        belakang layar ini.
      </div>

      <ErrorLine text={error} />
      <TransferProgress>
        <p className="mt-1 text-xs text-slate-600">
          Sinkronisasi latar sedang berjalan. Pencarian gate memakai repository yang sama, jadi tunggu sampai selesai — atau tekan <em>Cari</em>{" "}
          lagi setelah bar ini hilang.
        </p>
      </TransferProgress>

      <div className="grid gap-6 lg:grid-cols-2">
        <div className="space-y-4">
          <Field
            label="Kode Gate"
            note="Kode yang tertera di panel administrator. Nama gate juga bisa dicari."
            side={
              <button
                type="button"
                disabled={!loaded || searching || query.trim() === ""}
                onClick={() => void lookup()}
                className="h-9 shrink-0 rounded-lg border border-zo px-3 text-sm font-semibold text-zo hover:bg-zo-pale"
              >
                {searching ? "Mencari…" : "Cari"}
              </button>
            }
          >
            {(id) => (
              <input
                id={id}
                autoFocus
                className={`${INPUT_CLASS} font-mono uppercase`}
                value={query}
                placeholder="T9CP6P86"
                spellCheck={false}
                autoComplete="off"
                onChange={(e) => gates.typeQuery(e.target.value)}
              />
            )}
          </Field>

          {gates.listedLocally && discovery && (
            <div className="rounded-lg border border-sky-200 bg-sky-50 px-3 py-2 text-sm text-sky-800">
              {`${localListNote(discovery.revision)} Isinya sesuai keadaan saat disk dibuat — begitu jaringan tersedia, gate akan menyinkronkan sendiri ke server.`}
            </div>
          )}

          {noMatch && discovery && (
            <div className="rounded-lg bg-slate-100 px-3 py-2 text-sm text-slate-700">
              Kode <span className="font-mono">{query.trim()}</span>
              {` tidak ditemukan pada snapshot revisi ${rev12(discovery.revision)} (${discovery.gates.length} gate). Periksa kembali kode dari administrator.`}
            </div>
          )}

          {matches.length > 0 && !selected && (
            <div>
              <p className="mb-2 text-sm text-slate-700">
                {matches.length === 1 ? "1 gate cocok — pilih untuk melanjutkan:" : `${matches.length} gate cocok — pilih salah satu:`}
              </p>
              <ul className="space-y-2">
                {matches.map((g) => (
                  <li key={g.id}>
                    <button
                      type="button"
                      onClick={() => gates.setSelected(g)}
                      className="w-full rounded-lg border border-[#e2e8f0] px-3 py-2 hover:border-zo-line"
                    >
                      <GateSummary gate={g} />
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          )}

          {selected && (
            <div className="rounded-xl border-2 border-zo px-3 py-2">
              <GateSummary gate={selected} />
              <p className="mt-2 text-xs text-slate-600">Pastikan ini gate tempat mesin dipasang sebelum menyimpan.</p>
            </div>
          )}

          <Field label="Interval Sinkronisasi (detik)">
            {(id) => (
              <input
                id={id}
                type="number"
                min={10}
                max={3600}
                step={1}
                className={INPUT_CLASS}
                value={interval}
                onChange={(e) => setIntervalSeconds(pollIntervalOf(e.target.value))}
              />
            )}
          </Field>

          <details className="rounded-lg border border-[#e2e8f0] px-3 py-2">
            <summary className="cursor-pointer text-sm text-slate-700">Isi ID gate manual</summary>
            <div className="mt-2 flex gap-2">
              <div className="min-w-0 flex-1">
                <input
                  aria-label="ID gate manual"
                  className={`${INPUT_CLASS} font-mono`}
                  value={manualId}
                  placeholder="5"
                  spellCheck={false}
                  autoComplete="off"
                  onChange={(e) => setManualId(e.target.value)}
                />
              </div>
              <button
                type="button"
                disabled={!loaded || saving || manualId.trim() === ""}
                onClick={() => void saveGate(manualId.trim(), null)}
                className="h-9 shrink-0 rounded-lg border border-zo px-3 text-sm font-semibold text-zo hover:bg-zo-pale"
              >
                Simpan
              </button>
            </div>
            <p className="mt-1 text-[11px] text-slate-500">
              Harus persis sama dengan <code>id</code> gate pada <code>gates.json</code>.
            </p>
          </details>
        </div>

        <div className="space-y-4">
          <Field label="URL Repository" note="Wajib HTTPS dengan verifikasi sertifikat aktif." side={fieldButton("url", url.trim() === "")}>
            {(id) => (
              <input
                id={id}
                className={`${INPUT_CLASS} font-mono`}
                value={url}
                placeholder="https://…/access-sync.git"
                spellCheck={false}
                autoComplete="off"
                onChange={(e) => {
                  setUrl(e.target.value);
                  gates.forget();
                }}
              />
            )}
          </Field>
          <Field
            label="Mirror Cadangan (opsional)"
            side={fieldButton("mirrors")}
            note={
              <>
                Satu URL per baris, dicoba berurutan bila server utama tidak dapat dihubungi. HTTPS maupun SSH (<code>git@host:repo.git</code>)
                diterima; sumber SSH memerlukan private key di bawah. Validasi snapshot tetap sama, dan mirror yang tertinggal tidak akan
                memundurkan snapshot aktif.
              </>
            }
          >
            {(id) => (
              <textarea
                id={id}
                rows={2}
                className={`${INPUT_CLASS} font-mono`}
                value={mirrors}
                placeholder="git@server:repositori.git"
                spellCheck={false}
                autoComplete="off"
                onChange={(e) => setMirrors(e.target.value)}
              />
            )}
          </Field>

          <div role="group" aria-label="Private Key SSH" className="space-y-2">
            <span className="block text-xs font-semibold text-slate-700">Private Key SSH</span>
            {showKeyRow ? (
              <div className="flex items-center justify-between rounded-lg bg-slate-100 px-3 py-2 text-sm text-slate-700">
                Kunci tersimpan di mesin ini.
                <button type="button" onClick={() => setReplacingKey(true)} className="text-sm font-medium text-zo hover:underline">
                  Ganti
                </button>
              </div>
            ) : (
              <>
                <textarea
                  rows={4}
                  aria-label="Private Key SSH"
                  className={`${INPUT_CLASS} font-mono text-xs`}
                  value={sshKey}
                  placeholder={keyPlaceholder(true)}
                  spellCheck={false}
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  onChange={(e) => setSshKey(e.target.value)}
                />
                <input
                  type="password"
                  aria-label="Passphrase kunci"
                  className={INPUT_CLASS}
                  value={passphrase}
                  placeholder="Passphrase kunci (kosongkan bila tidak ada)"
                  autoComplete="off"
                  onChange={(e) => setPassphrase(e.target.value)}
                />
                {keyStored && (
                  <button
                    type="button"
                    onClick={() => {
                      setReplacingKey(false);
                      setSshKey("");
                      setPassphrase("");
                    }}
                    className="text-xs text-slate-500 hover:underline"
                  >
                    Batal — pertahankan kunci lama
                  </button>
                )}
              </>
            )}
            <p className="text-[11px] text-slate-500">
              Kunci hanya diperlukan bila ada sumber SSH. Tempel isi berkas kunci apa adanya. Kunci disimpan di <code>config.json</code> mesin
              ini, dilindungi enkripsi khusus akun pengguna ini. Pakai deploy key khusus gate ini yang hanya berhak membaca, dan aktifkan
              enkripsi disk sistem.
            </p>
          </div>

          <DiskSeedSection
            disks={disks}
            scanning={scanning}
            seeding={seeding}
            seeded={copy?.result ?? null}
            seededFrom={copy?.from ?? null}
            activateOffline={activateOffline}
            provisioned={hasStoredGate}
            onRescan={() => void rescan()}
            onSeed={(s) => void seed(s)}
            onActivateOfflineChange={setActivateOffline}
          />
        </div>
      </div>

      <button
        type="submit"
        disabled={!loaded || saving || searching || query.trim() === ""}
        className="h-11 w-full rounded-lg bg-zo text-sm font-semibold text-white hover:bg-zo-dark"
      >
        {submitLabel}
      </button>
    </Sheet>
  );
}
