import { mirrorList } from "../gates";
import { Field, INPUT_CLASS, keyPlaceholder } from "./fields";

export interface ServerStepProps {
  open: boolean;
  onToggle: () => void;
  repositoryUrl: string;
  onRepositoryUrlChange: (v: string) => void;
  mirrors: string;
  onMirrorsChange: (v: string) => void;
  sshKey: string;
  onSshKeyChange: (v: string) => void;
  sshPassphrase: string;
  onSshPassphraseChange: (v: string) => void;
  hasStoredKey: boolean;
}

export function ServerStep(p: ServerStepProps) {
  const mirrorCount = mirrorList(p.mirrors).length;
  return (
    <div className="space-y-4">
      <p className="text-sm text-slate-700">Alamat server sudah terisi bawaan. Pada pemasangan normal tidak perlu diubah.</p>
      <div className="rounded-lg bg-slate-100 px-3 py-2">
        <div className="text-[11px] font-semibold uppercase tracking-wide text-slate-500">Server utama</div>
        <div className="break-all font-mono text-sm text-slate-800">{p.repositoryUrl || "(belum diisi)"}</div>
        {mirrorCount > 0 && <div className="text-xs text-slate-600">{`${mirrorCount} mirror cadangan`}</div>}
      </div>
      <button type="button" onClick={p.onToggle} className="text-sm font-medium text-zo underline-offset-2 hover:underline">
        {p.open ? "Sembunyikan pengaturan server" : "Ubah pengaturan server"}
      </button>
      {p.open && (
        <div className="space-y-4">
          <Field label="URL Repository" note="Wajib HTTPS dengan verifikasi sertifikat aktif, atau SSH.">
            {(id) => (
            <input
              id={id}
              className={`${INPUT_CLASS} font-mono`}
              value={p.repositoryUrl}
              placeholder="https://…/access-sync.git"
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => p.onRepositoryUrlChange(e.target.value)}
            />
            )}
          </Field>
          <Field label="Mirror Cadangan (opsional)" note="Satu URL per baris, dicoba berurutan bila server utama tidak dapat dihubungi.">
            {(id) => (
            <textarea
              id={id}
              rows={2}
              className={`${INPUT_CLASS} font-mono`}
              value={p.mirrors}
              placeholder="git@server:repositori.git"
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => p.onMirrorsChange(e.target.value)}
            />
            )}
          </Field>
          <div role="group" aria-label="Private Key SSH" className="space-y-2">
            <span className="block text-xs font-semibold text-slate-700">Private Key SSH</span>
            {p.hasStoredKey && p.sshKey === "" && (
              <p className="rounded-lg bg-zo-pale px-3 py-2 text-xs text-zo-dark">Kunci sudah tersimpan di mesin ini. Kosongkan untuk mempertahankannya.</p>
            )}
            <textarea
              rows={3}
              aria-label="Private Key SSH"
              className={`${INPUT_CLASS} font-mono text-xs`}
              value={p.sshKey}
              placeholder={keyPlaceholder(false)}
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              onChange={(e) => p.onSshKeyChange(e.target.value)}
            />
            <input
              type="password"
              aria-label="Passphrase kunci"
              className={INPUT_CLASS}
              value={p.sshPassphrase}
              placeholder="Passphrase kunci (kosongkan bila tidak ada)"
              autoComplete="off"
              onChange={(e) => p.onSshPassphraseChange(e.target.value)}
            />
            <p className="text-[11px] text-slate-500">
              Kunci hanya diperlukan bila ada sumber SSH. Kunci disimpan di <code>config.json</code> mesin ini, dilindungi enkripsi khusus akun
              pengguna ini. Pakai deploy key khusus gate ini yang hanya berhak membaca.
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
