import { describe, expect, it } from "vitest";
import { denial, permit } from "../test/fixtures";
import { gateHeading, gateLabelOf } from "../console/gateTitle";
import { syncStatus } from "../test/fixtures";
import { categoryLabel, decisionAnnouncement, denialText, shortenAccommodation } from "./texts";

describe("accommodation shortened by the gate label", () => {
  it.each([
    ["Tower A · 1203", "Tower A", "1203"],
    ["tower a - 1203", "TOWER A", "1203"],
    ["Tower A, – 12", "  Tower A  ", "12"],
    ["Tower A", "Tower A", "Tower A"],
    ["Tower A ·", "Tower A", "Tower A ·"],
    ["Tower B · 5", "Tower A", "Tower B · 5"],
    ["Tower A · 7", "   ", "Tower A · 7"],
    ["Hotel Melati 3", "", "Hotel Melati 3"],
  ])("%s at %s → %s", (acc, label, shown) => {
    expect(shortenAccommodation(acc, label)).toBe(shown);
  });
});

describe("gate title", () => {
  it.each([
    ["Gate 3", "3"],
    ["  gate   Utara", "Utara"],
    ["GATE\tB", "B"],
    ["Gateway 3", "Gateway 3"],
    ["Gate", "Gate"],
    ["Gate ", "Gate "],
    ["Pintu Gate 2", "Pintu Gate 2"],
  ])("%s → %s", (label, heading) => {
    expect(gateHeading(label)).toBe(heading);
  });

  it("label falls back from the gate's name to the configured id to Gate", () => {
    expect(gateLabelOf(syncStatus({ gate_name: "Gate Selatan" }), "G1")).toBe("Gate Selatan");
    expect(gateLabelOf(syncStatus({ gate_name: null }), "G1")).toBe("G1");
    expect(gateLabelOf(null, null)).toBe("Gate");
  });
});

describe("decision texts", () => {
  it.each([
    ["E-NO-SNAPSHOT", "DATA BELUM SIAP"],
    ["E-PARTICIPANT-MISSING", "DATA TIDAK KONSISTEN"],
    ["E-QR-NOT-ACCEPTED", "GATE INI PAKAI KARTU"],
    ["E-NO-GATE-ACCESS", "TIDAK ADA AKSES KE GATE"],
    ["E-OTHER-GATE", "TIDAK ADA AKSES"],
    ["E-NOT-AUTHORIZED", "KARTU TIDAK TERDAFTAR"],
    ["constructor", "KARTU TIDAK TERDAFTAR"],
    [null, "KARTU TIDAK TERDAFTAR"],
  ])("%s → %s", (code, title) => {
    expect(denialText(code).title).toBe(title);
  });

  it("category labels", () => {
    expect(categoryLabel("pusat_pleno")).toBe("Pusat Pleno");
    expect(categoryLabel("keamanan_relawan")).toBe("KEAMANAN DAN RELAWAN");
    expect(categoryLabel("tamu_khusus")).toBe("tamu_khusus");
  });

  it.each([
    [permit(), false, "Akses diterima: Siti Aminah"],
    [permit({ preview: { ...permit().preview!, name: "" } }), false, "Akses diterima: peserta"],
    [denial("E-OTHER-GATE", true), false, "Akses ditolak: message of E-OTHER-GATE"],
    [denial("E-NOT-AUTHORIZED", false, { denial: null }), false, "Akses ditolak: tidak dikenal"],
    [permit(), true, "Simulasi diterima: Siti Aminah"],
    [denial("E-OTHER-GATE", true), true, "Simulasi ditolak: E-OTHER-GATE"],
  ])("announcement %#", (decision, simulated, text) => {
    expect(decisionAnnouncement(decision, simulated)).toBe(text);
  });
});
