import { describe, expect, it } from "vitest";
import type { RosterEntry } from "../ipc/types";
import { rosterBaseOfAnswer, runRosterJob } from "./rosterAnswer";
import { buildRosterBase, rosterBaseFromParts, sameRoster, type RosterBase } from "./rosterBase";

const entry = (id: string, name: string, over: Partial<RosterEntry> = {}): RosterEntry => ({
  peserta_id: id,
  name,
  category: "wilayah",
  position: "Anggota",
  origin: "Bandung",
  accommodation: null,
  photo_available: false,
  card_bound: true,
  ...over,
});

const entries = [
  entry("P3", "Citra Dewi", { card_bound: false }),
  entry("P1", "Ani Lestari"),
  entry("P2", "Élan Budi", { category: "panitia", origin: null }),
  entry("P4", ""),
];

/** Every column of the base, as plain values. */
const columns = (b: RosterBase) => ({
  size: b.size,
  namedCount: b.namedCount,
  texts: (["ids", "names", "origins", "categories", "positions", "namesLower", "originsLower"] as const).map((k) =>
    Array.from({ length: b.size }, (_, i) => b[k].at(i)),
  ),
  numbers: (["cardBound", "categoryCode", "listed", "nameRank", "byName"] as const).map((k) => Array.from(b[k])),
});

describe("the roster's answer, turned into columns off the page's thread", () => {
  it("gives the columns the page would build, and they survive the trip between threads", async () => {
    const text = JSON.stringify({ ok: true, value: entries });
    const built = buildRosterBase(entries);
    expect(columns(rosterBaseOfAnswer(text))).toEqual(columns(built));

    const { result, transfer } = await runRosterJob({ text });
    if (!("parts" in result)) throw new Error(JSON.stringify(result));
    const received = rosterBaseFromParts(structuredClone(result.parts, { transfer }));
    expect(columns(received)).toEqual(columns(built));
    expect(sameRoster(received, built)).toBe(true);
    expect(received.ids.indexOf("P2")).toBe(2);
    expect(received.ids.indexOf("P9")).toBe(-1);
  });

  it.each<[string, string, unknown]>([
    ["a failed command gives its failure", JSON.stringify({ ok: false, error: "Mutex poisoned" }), { failed: "Mutex poisoned" }],
    ["a text that is no answer", "<html>", { failed: expect.stringMatching(/JSON|Unexpected token/) }],
    ["an envelope without ok", JSON.stringify({ value: [] }), { failed: "Malformed IPC answer" }],
  ])("%s", async (_, text, expected) => {
    expect((await runRosterJob({ text })).result).toEqual(expected);
  });

  it("an answer without entries is an empty roster", () => {
    expect(rosterBaseOfAnswer(JSON.stringify({ ok: true, value: null })).size).toBe(0);
  });
});
