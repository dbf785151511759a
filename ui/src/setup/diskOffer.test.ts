import { describe, expect, it } from "vitest";
import { diskSource } from "../test/fixtures";
import { diskOfferKey, generatedSuffix, offeredDisk } from "./diskOffer";

describe("offeredDisk", () => {
  it.each([
    ["an error", { error: "Repository di disk tidak dapat dibuka: x" }],
    ["no commit", { commit: null }],
    ["the active snapshot", { matchesActive: true }],
    ["a snapshot without this gate", { hasConfiguredGate: false }],
  ])("never offers a disk with %s", (_, over) => {
    expect(offeredDisk([diskSource("/media/a", over)], new Set())).toBeNull();
  });

  it("offers a disk whose gate check is absent, the first qualifying one in order, and skips dismissed keys", () => {
    const a = diskSource("/media/a", { hasConfiguredGate: null });
    const b = diskSource("/media/b");
    expect(offeredDisk([diskSource("/media/x", { matchesActive: true }), a, b], new Set())).toBe(a);
    expect(offeredDisk([a, b], new Set([diskOfferKey(a)]))).toBe(b);
    const aNewCommit = { ...a, commit: "d".repeat(40) };
    expect(offeredDisk([aNewCommit, b], new Set([diskOfferKey(a)]))).toBe(aNewCommit);
  });
});

it("a generation time that does not read as a date leaves the suffix out", () => {
  expect(generatedSuffix("bukan tanggal")).toBe("");
  expect(generatedSuffix(null)).toBe("");
  expect(generatedSuffix("2024-08-02T01:00:00Z")).toMatch(/^ · dibuat .*2024.*08/);
});
