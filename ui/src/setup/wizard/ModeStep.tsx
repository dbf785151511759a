import type { WizardMode } from "../wizardSteps";

export interface ChoiceCardProps {
  selected: boolean;
  onSelect: () => void;
  title: string;
  detail: string;
}

export function ChoiceCard({ selected, onSelect, title, detail }: ChoiceCardProps) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onSelect}
      className={`w-full rounded-xl border-2 px-4 py-3 text-left ${selected ? "border-zo bg-zo-pale/60" : "border-[#e2e8f0] hover:border-zo-line"}`}
    >
      <div className="text-sm font-semibold text-slate-900">{title}</div>
      <div className="mt-1 text-xs text-slate-600">{detail}</div>
    </button>
  );
}

export interface ModeStepProps {
  mode: WizardMode;
  /** The number of usable disks detected. */
  diskCount: number;
  onChange: (mode: WizardMode) => void;
}

function diskDetail(n: number): string {
  return n > 0
    ? `${n} disk berisi snapshot terdeteksi. Objek disalin dari disk dalam hitungan detik, lalu gate tetap menyinkronkan ke server seperti biasa.`
    : "Belum ada disk terdeteksi, tetapi Anda bisa mencolokkannya di langkah berikutnya. Cocok untuk venue tanpa jaringan atau dengan sambungan lambat.";
}

export function ModeStep({ mode, diskCount, onChange }: ModeStepProps) {
  const cards: Array<{ mode: WizardMode; title: string; detail: string }> = [
    {
      mode: "online",
      title: "Online",
      detail:
        "Ada jaringan ke server sekarang. Data diunduh langsung. Unduhan pertama membawa satu foto per peserta, jadi lewat wifi venue ini bisa lama.",
    },
    { mode: "disk", title: "Pakai flashdisk untuk data awal", detail: diskDetail(diskCount) },
    {
      mode: "path",
      title: "Isi path folder repository sendiri",
      detail:
        "Untuk repository yang tidak berada di akar flashdisk — misalnya folder di dalam disk ini, hasil salinan di Documents, atau share jaringan yang sudah di-mount. Anda mengetik pathnya sendiri.",
    },
  ];
  return (
    <div className="space-y-3">
      <p className="text-sm font-medium text-slate-800">Bagaimana mesin ini mendapat data peserta yang pertama?</p>
      {cards.map((c) => (
        <ChoiceCard key={c.mode} selected={mode === c.mode} onSelect={() => onChange(c.mode)} title={c.title} detail={c.detail} />
      ))}
      <p className="text-xs text-slate-500">
        Pilihan ini hanya menentukan dari mana <em>salinan pertama</em> diambil. URL server tetap dipakai pada kedua mode, dan commit yang
        disajikan gate tetap ditentukan server.
      </p>
    </div>
  );
}
