import { describe, expect, it } from "vitest";
import { PackedTexts } from "./packedTexts";

// Values chosen for the boundaries: an empty value between two others, a
// value that holds the separator itself, repeated values.
const values = ["ab", "", "bc", "x\u0000y", "ab", "cab"];
const packed = PackedTexts.from(values);

describe("a packed text column", () => {
  it("gives back every value", () => {
    expect(Array.from({ length: packed.length }, (_, i) => packed.at(i))).toEqual(values);
  });

  it.each<[string, number[]]>([
    ["b", [0, 2, 4, 5]],
    ["ab", [0, 4, 5]],
    // Never across two values.
    ["bb", []],
    ["b\u0000", []],
    ["x\u0000y", [3]],
    ["", [0, 1, 2, 3, 4, 5]],
    ["cab", [5]],
    ["cabx", []],
  ])("marks the values containing %j", (query, expected) => {
    const marks = new Uint8Array(values.length);
    packed.markContaining(query, marks);
    expect([...marks.keys()].filter((i) => marks[i])).toEqual(expected);
  });

  it.each<[string, number]>([
    ["ab", 0],
    ["", 1],
    ["bc", 2],
    ["x\u0000y", 3],
    ["cab", 5],
    ["a", -1],
    ["abc", -1],
    ["ab\u0000", -1],
  ])("finds the first position of %j", (value, expected) => {
    expect(packed.indexOf(value)).toBe(expected);
  });

  it("compares by values", () => {
    expect(PackedTexts.from(["ab", ""]).equals(PackedTexts.from(["ab", ""]))).toBe(true);
    // The same packed text, other values.
    expect(PackedTexts.from(["a\u0000b"]).equals(PackedTexts.from(["a", "b"]))).toBe(false);
    expect(PackedTexts.from([]).equals(PackedTexts.from([""]))).toBe(false);
  });

  it.each<[string, string[]]>([
    ["bytes", ["Siti", "", "Zoe", "x".repeat(10_000), "Siti"]],
    ["16-bit code units", ["Ṡiti", "", "Zoë", "ẋ".repeat(10_000), "Ṡiti"]],
  ])("holds values of %s, also after the trip between threads", (_, list) => {
    const column = PackedTexts.from(list);
    const parts = column.toParts(true);
    const received = PackedTexts.fromParts(structuredClone(parts, { transfer: [parts.codes.buffer as ArrayBuffer, parts.ends.buffer as ArrayBuffer] }));
    expect(Array.from({ length: received.length }, (_, i) => received.at(i))).toEqual(list);
    expect(received.equals(PackedTexts.from(list))).toBe(true);
    expect(received.equals(PackedTexts.from([...list.slice(0, 4), list[4] + "!"]))).toBe(false);
    expect([list[0], list[2], "", "Zoé", "Ṡ"].map((v) => received.indexOf(v))).toEqual([0, 2, 1, -1, -1]);
    const marks = new Uint8Array(list.length);
    received.markContaining(list[2].slice(1), marks);
    received.markContaining("ẋẋ", marks);
    expect(Array.from(marks)).toEqual([0, 0, 1, list[3][0] === "ẋ" ? 1 : 0, 0]);
  });
});
