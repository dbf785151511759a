import { rev12 } from "../../format/format";
import type { GateDiscovery, GateInfo } from "../../ipc/types";
import { GateSummary } from "../GateSummary";
import { Field, INPUT_CLASS } from "./fields";

export interface GateStepProps {
  query: string;
  onQueryChange: (v: string) => void;
  onReload: () => void;
  searching: boolean;
  /** The configuration load has ended. */
  loaded: boolean;
  discovery: GateDiscovery | null;
  listedLocally: boolean;
  /** The gates passing the filter. */
  found: GateInfo[];
  selected: GateInfo | null;
  onSelect: (gate: GateInfo) => void;
}

/** The note read from a local disk copy, shared by the wizard and the provisioning dialog. */
export const localListNote = (revision: string) =>
  `Server tidak dapat dihubungi, jadi daftar gate ini dibaca dari salinan disk (revisi ${rev12(revision)}).`;

export function GateStep(p: GateStepProps) {
  const query = p.query.trim();
  const total = p.discovery?.gates.length ?? 0;
  return (
    <div className="space-y-3">
      <Field
        label="Kode atau Nama Gate"
        side={
          <button
            type="button"
            title="Ambil ulang daftar gate dari server"
            disabled={!p.loaded || p.searching}
            onClick={p.onReload}
            className="h-9 shrink-0 rounded-lg border border-zo px-3 text-sm font-semibold text-zo hover:bg-zo-pale"
          >
            {p.searching ? "Memuat…" : "Muat ulang"}
          </button>
        }
      >
        {(id) => (
          <input
            id={id}
            autoFocus
            className={INPUT_CLASS}
            value={p.query}
            placeholder="Ketik untuk menyaring — atau pilih dari daftar"
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => p.onQueryChange(e.target.value)}
          />
        )}
      </Field>
      {p.listedLocally && p.discovery && (
        <div className="rounded-lg border border-sky-200 bg-sky-50 px-3 py-2 text-sm text-sky-800">{localListNote(p.discovery.revision)}</div>
      )}
      {p.selected && (
        <div className="rounded-xl border-2 border-zo px-3 py-2">
          <GateSummary gate={p.selected} />
          <p className="mt-2 text-xs text-slate-600">
            Pastikan ini gate tempat mesin dipasang sebelum melanjutkan. Pilih gate lain di bawah bila keliru.
          </p>
        </div>
      )}
      {p.searching && !p.discovery && <p className="text-sm text-slate-500">Mengambil daftar gate…</p>}
      {p.discovery && total === 0 && (
        <div className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
          Snapshot ini tidak memuat gate sama sekali. Hubungi tim server.
        </div>
      )}
      {p.discovery && total > 0 && query !== "" && p.found.length === 0 && (
        <p className="text-sm text-slate-600">
          Tidak ada gate yang cocok dengan <span className="font-mono">{query}</span>
          {` dari ${total} gate pada snapshot ini.`}
        </p>
      )}
      {p.found.length > 0 && (
        <div>
          <p className="mb-2 text-sm text-slate-700">
            {query !== "" ? `${p.found.length} dari ${total} gate cocok:` : `${total} gate tersedia — pilih tempat mesin ini dipasang:`}
          </p>
          <ul aria-label="Daftar gate" className="scrollbar-thin max-h-[18rem] space-y-2 overflow-y-auto pr-1">
            {p.found.map((g) => {
              const on = p.selected?.id === g.id;
              return (
                <li key={g.id}>
                  <button
                    type="button"
                    aria-pressed={on}
                    onClick={() => p.onSelect(g)}
                    className={`w-full rounded-lg border px-3 py-2 ${on ? "border-2 border-zo bg-zo-pale/50" : "border-[#e2e8f0] hover:border-zo-line"}`}
                  >
                    <GateSummary gate={g} />
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}
