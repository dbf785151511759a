import { describe, expect, it } from "vitest";
import type { AttendanceSummaryRow, RosterEntry } from "../ipc/types";
import { mergeRoster as mergeBase, patchRoster, rowAt, type RosterModel } from "./roster";
import { buildRosterBase, makeNameComparer } from "./rosterBase";
import { ARRIVALS_LIMIT, displayedPositions, rosterCounts, type SortKey, type ViewOptions } from "./rosterView";

const entry = (id: string, name: string, over: Partial<RosterEntry> = {}): RosterEntry => ({
  peserta_id: id,
  name,
  category: "wilayah",
  position: null,
  origin: null,
  accommodation: null,
  photo_available: false,
  card_bound: true,
  ...over,
});

const T0 = 1_723_860_000; // Unix seconds

const summary = (id: string, over: Partial<AttendanceSummaryRow> = {}): AttendanceSummaryRow => ({
  pesertaId: id,
  outcome: "permit",
  action: "check_in",
  name: null,
  denialMessage: null,
  simulated: false,
  credentialRef: "sha256:0123456789ab",
  lastTimestamp: T0,
  checkinAt: T0,
  checkoutAt: null,
  category: "wilayah",
  origin: null,
  checkInCount: 1,
  checkOutCount: 0,
  ...over,
});

const mergeRoster = (prev: RosterModel | null, entries: RosterEntry[], summaries: AttendanceSummaryRow[], cutoff: number | null) =>
  mergeBase(prev, buildRosterBase(entries), summaries, cutoff);

/** Every row of the model, in roster order, as the table draws them. */
const rowsOf = (model: RosterModel) => Array.from({ length: model.base.size }, (_, i) => rowAt(model, i));

const view = (over: Partial<ViewOptions> = {}): ViewOptions => ({ search: "", category: "", sort: "default", arrivalsOnly: false, ...over });

function ids(entries: RosterEntry[], summaries: AttendanceSummaryRow[], opts: Partial<ViewOptions>): string[] {
  const model = mergeRoster(null, entries, summaries, null);
  return Array.from(displayedPositions(model, view(opts)), (p) => rowAt(model, p).pesertaId);
}

describe("merging the summary into the roster", () => {
  it("builds the row from the roster and the latest scan", () => {
    const model = mergeRoster(
      null,
      [entry("P1", "Ani", { origin: "Bandung", position: "Ketua", card_bound: false }), entry("P2", "", { category: "cabang" })],
      [
        summary("P1", { outcome: "deny", action: "none", denialMessage: "Kartu berlaku di: G2.", category: "media", origin: "Lain", checkinAt: T0 - 60, simulated: true }),
        summary("P2", { name: "Dari Ringkasan", action: "check_out", checkoutAt: T0 }),
        summary("P9", {}),
      ],
      null,
    );
    expect(rowsOf(model)).toEqual([
      {
        id: "roster-P1", pesertaId: "P1", name: "Ani", origin: "Bandung", category: "wilayah", position: "Ketua",
        granted: false, aktivitas: null, alasan: "Kartu berlaku di: G2.",
        createdAt: new Date(T0 * 1000).toISOString(), checkinAt: new Date((T0 - 60) * 1000).toISOString(), checkoutAt: null,
        cardBound: false, credentialRef: null, simulated: true,
      },
      // The card's reference is kept for a row the roster does not name.
      expect.objectContaining({
        id: "roster-P2", name: "Dari Ringkasan", granted: true, aktivitas: "checkout", category: "cabang", credentialRef: "sha256:0123456789ab",
      }),
    ]);
  });

  it("a latest scan that was refused or not recorded shows no activity", () => {
    const model = mergeRoster(null, [entry("P1", "Ani")], [summary("P1", { action: "none", checkinAt: T0 - 600 })], null);
    expect(rowAt(model, 0).aktivitas).toBeNull();
    expect(rowAt(model, 0).checkinAt).not.toBeNull();
  });

  it("leaves out summary rows at or before the clear-view cut-off", () => {
    const model = mergeRoster(null, [entry("P1", "Ani"), entry("P2", "Budi")], [summary("P1", { lastTimestamp: T0 }), summary("P2", { lastTimestamp: T0 + 1 })], T0);
    expect(rowsOf(model).map((r) => r.aktivitas)).toEqual([null, "checkin"]);
    expect(rosterCounts(model)).toEqual({ total: 2, checkin: 1, checkout: 0, none: 1 });
  });

  it("treats times that are no valid time as absent", () => {
    const model = mergeRoster(null, [entry("P1", "Ani")], [summary("P1", { lastTimestamp: Number.NaN, checkinAt: 1e300 })], null);
    expect(rowAt(model, 0)).toMatchObject({ createdAt: null, checkinAt: null });
  });

  it("keeps the model when nothing changed and updates only the rows that did", () => {
    const entries = [entry("P1", "Ani"), entry("P2", "Budi"), entry("P3", "Citra")];
    const refused = () => summary("P3", { outcome: "deny", action: "none", denialMessage: "Kartu diblokir." });
    const first = mergeRoster(null, entries, [summary("P1"), summary("P2"), refused()], null);
    // A fresh copy of the same data, as every reload brings.
    const again = mergeRoster(first, structuredClone(entries), [summary("P1"), summary("P2"), refused()], null);
    expect(again).toBe(first);

    const next = mergeRoster(first, structuredClone(entries), [summary("P1"), summary("P2", { action: "check_out", checkoutAt: T0 + 5 }), refused()], null);
    expect(next).not.toBe(first);
    expect(next.base).toBe(first.base);
    expect(next.scans.checkoutMs(1)).toBe((T0 + 5) * 1000);
    // An unchanged row keeps its texts, so the table leaves it as drawn.
    expect(next.scans.texts(2)).toBe(first.scans.texts(2));
    expect(rowAt(next, 2)).toMatchObject({ granted: false, alasan: "Kartu diblokir." });
    expect(rowAt(next, 1).aktivitas).toBe("checkout");
    expect(rowAt(first, 1).aktivitas).toBe("checkin");
    expect(rosterCounts(first)).toEqual({ total: 3, checkin: 2, checkout: 0, none: 1 });
    expect(rosterCounts(next)).toEqual({ total: 3, checkin: 1, checkout: 1, none: 1 });

    const renamed = mergeRoster(next, [entry("P1", "Ani"), entry("P2", "Budi Baru"), entry("P3", "Citra")], [], null);
    expect(renamed.base).not.toBe(first.base);
    expect(rowAt(renamed, 1).name).toBe("Budi Baru");
    expect(rowAt(renamed, 1).aktivitas).toBeNull();
  });

  it("finds each participant's row by id, the first of repeated ids", () => {
    const list = [entry("P1", "Ani"), entry("", "Tanpa Id"), entry("P10", "Sepuluh"), entry("P1", "Ulang"), entry("P1 ", "Spasi")];
    const model = mergeRoster(null, list, [summary("P1"), summary("P10", { action: "check_out" }), summary("P", {}), summary("P1 ", { outcome: "deny", action: "none" })], null);
    expect(rowsOf(model).map((r) => [r.name, r.aktivitas, r.granted])).toEqual([
      ["Ani", "checkin", true],
      ["Tanpa Id", null, null],
      ["Sepuluh", "checkout", true],
      ["Ulang", null, null],
      ["Spasi", null, false],
    ]);
  });
});

describe("one participant's row fetched again", () => {
  const entries = [entry("P1", "Ani"), entry("P2", "Budi")];
  const before = mergeRoster(null, entries, [summary("P1"), summary("P2", { lastTimestamp: T0 - 100 })], null);

  it.each<[string, string, AttendanceSummaryRow[], number | null, Array<string | null> | "same"]>([
    ["a new scan", "P2", [summary("P2", { action: "check_out", checkoutAt: T0 })], null, ["checkin", "checkout"]],
    ["the same row again", "P1", [summary("P1")], null, "same"],
    ["no row left", "P1", [], null, [null, "checkin"]],
    ["a participant not on the roster", "P9", [summary("P9")], null, "same"],
    ["a row of another participant only", "P2", [summary("P1", { action: "check_out" })], null, ["checkin", null]],
    ["a row before the clear-view cut-off", "P1", [summary("P1", { action: "check_out" })], T0, [null, "checkin"]],
  ])("%s", (_, id, rows, cutoff, expected) => {
    const after = patchRoster(before, id, rows, cutoff);
    if (expected === "same") expect(after).toBe(before);
    else expect(rowsOf(after).map((r) => r.aktivitas)).toEqual(expected);
    // The model patched is never changed itself.
    expect(rowsOf(before).map((r) => r.aktivitas)).toEqual(["checkin", "checkin"]);
  });

  it("on a large roster, changes only the patched rows, in this model and no other", () => {
    const many = Array.from({ length: 3000 }, (_, i) => entry(`P${i}`, `Nama ${i}`));
    const start = mergeRoster(null, many, [summary("P1023"), summary("P2999")], null);
    let model = start;
    const models = [start];
    for (const [id, over] of [
      ["P1023", { action: "check_out", checkoutAt: T0 + 1 }],
      ["P1024", { outcome: "deny", action: "none", denialMessage: "Kartu diblokir." }],
      ["P2999", { action: "check_out", checkoutAt: T0 + 2 }],
      ["P0", {}],
    ] as Array<[string, Partial<AttendanceSummaryRow>]>) {
      model = patchRoster(model, id, [summary(id, over)], null);
      models.push(model);
    }
    const shown = (m: RosterModel) => rowsOf(m).flatMap((r, i) => (r.granted === null ? [] : [[i, r.aktivitas, r.alasan]]));
    expect(models.map(shown)).toEqual([
      [[1023, "checkin", null], [2999, "checkin", null]],
      [[1023, "checkout", null], [2999, "checkin", null]],
      [[1023, "checkout", null], [1024, null, "Kartu diblokir."], [2999, "checkin", null]],
      [[1023, "checkout", null], [1024, null, "Kartu diblokir."], [2999, "checkout", null]],
      [[0, "checkin", null], [1023, "checkout", null], [1024, null, "Kartu diblokir."], [2999, "checkout", null]],
    ]);
    expect(rosterCounts(model)).toEqual({ total: 3000, checkin: 1, checkout: 2, none: 2997 });
    // A whole reload of the same data finds nothing to change.
    const summaries = [
      summary("P0"),
      summary("P1023", { action: "check_out", checkoutAt: T0 + 1 }),
      summary("P1024", { outcome: "deny", action: "none", denialMessage: "Kartu diblokir." }),
      summary("P2999", { action: "check_out", checkoutAt: T0 + 2 }),
    ];
    expect(mergeRoster(model, structuredClone(many), summaries, null)).toBe(model);
  });
});

describe("displayed rows", () => {
  const roster = [
    entry("P1", "dewi", { origin: "Bandung" }),
    entry("P2", "Ánita", { origin: "Cirebon", category: "cabang" }),
    entry("P3", "Budi", { origin: "Depok" }),
    entry("P4", "", { origin: "Garut" }),
    entry("P5", "citra", { origin: "Bogor", category: "panitia" }),
    entry("P6", "Eko", { origin: "Bekasi", category: null }),
    entry("P7", "budi", { origin: "Ambon" }),
    entry("P8", "", { origin: "Jambi" }),
  ];
  const scans = [
    summary("P1", { checkinAt: T0 - 300, lastTimestamp: T0 - 300 }),
    summary("P3", { checkinAt: T0 - 100, checkoutAt: T0 - 50, action: "check_out", lastTimestamp: T0 - 50 }),
    summary("P7", { checkinAt: T0 - 100, lastTimestamp: T0 - 100 }),
  ];

  it.each<[SortKey, string[]]>([
    ["default", ["P1", "P2", "P3", "P4", "P7", "P8"]],
    // Case and accents ignored; equal names keep roster order; nameless last.
    ["name-asc", ["P2", "P3", "P7", "P1", "P4", "P8"]],
    ["name-desc", ["P1", "P3", "P7", "P2", "P4", "P8"]],
    // Equal times by name; rows without a time after, by name.
    ["checkin-desc", ["P3", "P7", "P1", "P2", "P4", "P8"]],
    ["checkin-asc", ["P1", "P3", "P7", "P2", "P4", "P8"]],
    ["checkout-desc", ["P3", "P2", "P7", "P1", "P4", "P8"]],
    ["activity", ["P7", "P1", "P3", "P2", "P4", "P8"]],
  ])("sort %s", (sort, expected) => {
    expect(ids(roster, scans, { sort })).toEqual(expected);
  });

  it("checkout-desc with nobody checked out orders everyone by name", () => {
    expect(ids(roster, [], { sort: "checkout-desc" })).toEqual(ids(roster, [], { sort: "name-asc" }));
  });

  it.each<[Partial<ViewOptions>, string[]]>([
    [{ category: "cabang" }, ["P2"]],
    [{ category: "panitia" }, []],
    [{ search: "BU" }, ["P3", "P7"]],
    [{ search: "bo" }, ["P2", "P7"]],
    [{ search: "ba" }, ["P1"]],
    [{ search: "ung" }, ["P1"]],
    [{ search: "di " }, []],
    [{ search: "b", category: "wilayah", sort: "name-asc" }, ["P3", "P7", "P1", "P8"]],
  ])("filter %o", (opts, expected) => {
    expect(ids(roster, scans, opts)).toEqual(expected);
  });

  it("a search ending in a blank matches only texts containing that blank", () => {
    const list = [entry("A", "Siti Aminah"), entry("B", "Sitinah")];
    expect(ids(list, [], { search: "siti " })).toEqual(["A"]);
  });

  it("arrivals only: the 30 most recent permitted scans, newest first, whatever the sort", () => {
    const many = Array.from({ length: 45 }, (_, i) => entry(`P${String(i).padStart(2, "0")}`, `Nama ${i}`));
    const rows = many.map((e, i) => summary(e.peserta_id, { lastTimestamp: T0 + i }));
    rows[44] = summary("P44", { lastTimestamp: T0 + 1000, outcome: "deny", action: "none", checkinAt: T0 - 5 });
    const shown = ids(many, rows, { arrivalsOnly: true, sort: "name-asc" });
    expect(shown).toHaveLength(ARRIVALS_LIMIT);
    expect(shown[0]).toBe("P43");
    expect(shown[29]).toBe("P14");
    expect(shown).not.toContain("P44");
  });

  it("counts consider only listed rows, whatever the view", () => {
    const model = mergeRoster(null, roster, scans, null);
    expect(rosterCounts(model)).toEqual({ total: 6, checkin: 2, checkout: 1, none: 3 });
  });
});

describe("name comparison", () => {
  // The fast path for plain names must order exactly as the collator does.
  it("agrees with the Indonesian collation at base strength", () => {
    const names = [
      "ab", "a b", "Ab", "aB", "a1", "a 1", "A10", "a9", "zz", "Zz9", "0", " a", "a", "", "z",
      "Ánita", "anita", "Anita ", "Ma'ruf", "Maruf", "M. Ali", "M Ali", "Çelik", "celik", "O'Neil", "oneil", "Zoë", "zoe",
      "Nur-Aini", "Nur Aini", "Nuraini", "Ñandu", "nandu", "Ṡiti", "SITI", "siti", "Siti2", "siti 2",
    ];
    const collator = new Intl.Collator("id", { sensitivity: "base" });
    const compare = makeNameComparer(names);
    for (let a = 0; a < names.length; a++)
      for (let b = 0; b < names.length; b++)
        expect([names[a], names[b], Math.sign(compare(a, b))]).toEqual([names[a], names[b], Math.sign(collator.compare(names[a], names[b]))]);
  });
});
