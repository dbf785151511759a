// Texts of the decision dialog: denial titles and hints, category labels,
// and the accommodation line shortened by the gate's name.

import type { ScanDecision } from "../ipc/types";

const DENIALS: Record<string, { title: string; hint: string }> = {
  "E-NO-SNAPSHOT": { title: "DATA BELUM SIAP", hint: "Gate belum menerima data terverifikasi. Hubungi panitia." },
  "E-PARTICIPANT-MISSING": { title: "DATA TIDAK KONSISTEN", hint: "Laporkan ke panitia untuk ditinjau." },
  "E-QR-NOT-ACCEPTED": { title: "GATE INI PAKAI KARTU", hint: "Silakan tempelkan kartu Anda pada pembaca." },
  "E-NO-GATE-ACCESS": {
    title: "TIDAK ADA AKSES KE GATE",
    hint: "Kartu terdaftar, tetapi tidak diberi akses gate. Akses ditolak.",
  },
  "E-OTHER-GATE": { title: "TIDAK ADA AKSES", hint: "Kartu tidak berlaku di gate ini. Hubungi panitia bila perlu." },
};

const UNKNOWN_CARD = { title: "KARTU TIDAK TERDAFTAR", hint: "Hubungi panitia untuk mengaktifkan kartu Anda" };

export function denialText(code: string | null | undefined): { title: string; hint: string } {
  return (code && Object.hasOwn(DENIALS, code) ? DENIALS[code] : undefined) ?? UNKNOWN_CARD;
}

const CATEGORY_LABELS: Record<string, string> = {
  pusat: "PUSAT",
  pusat_pleno: "Pusat Pleno",
  wilayah: "WILAYAH",
  cabang: "CABANG",
  cabang_luar: "CABANG LUAR",
  panitia: "PANITIA",
  media: "MEDIA",
  keamanan_relawan: "KEAMANAN DAN RELAWAN",
  undangan: "UNDANGAN",
};

export function categoryLabel(category: string): string {
  return Object.hasOwn(CATEGORY_LABELS, category) ? CATEGORY_LABELS[category] : category;
}

/**
 * The accommodation without the gate's name in front: "Tower A · 1203" at
 * gate "Tower A" shows "1203". Unchanged when the label is empty, is not a
 * prefix (case ignored), or nothing would remain.
 */
export function shortenAccommodation(accommodation: string, gateLabel: string): string {
  const label = gateLabel.trim();
  if (!label || !accommodation.toLowerCase().startsWith(label.toLowerCase())) return accommodation;
  const rest = accommodation
    .slice(label.length)
    .replace(/^[\s·,–-]+/, "")
    .trim();
  return rest || accommodation;
}

/** The announcement for a decision shown by a real scan or a simulated one. */
export function decisionAnnouncement(d: ScanDecision, simulated: boolean): string {
  const permit = d.outcome === "permit";
  if (simulated)
    return permit
      ? `Simulasi diterima: ${d.preview?.name || "peserta"}`
      : `Simulasi ditolak: ${d.denial?.code || "tidak dikenal"}`;
  return permit
    ? `Akses diterima: ${d.preview?.name || "peserta"}`
    : `Akses ditolak: ${d.denial?.message || "tidak dikenal"}`;
}
