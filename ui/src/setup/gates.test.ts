import { describe, expect, it } from "vitest";
import { gateInfo } from "../test/fixtures";
import { filterGatesByQuery, isStrictGateMatch, mirrorList, soleStrictMatch } from "./gates";

const east = gateInfo("5", { code: "T9CP6P86", name: "Gerbang Utama Timur", location: "Hall A" });
const west = gateInfo("6", { code: "K2MM0Q11", name: "Gerbang Utama Barat", location: "Hall B" });
const bare = gateInfo("vip-7");

describe("isStrictGateMatch", () => {
  it.each([
    ["T9CP6P86", true],
    ["  t9cp6p86 ", true],
    ["T9CP", false],
    ["5", true],
    ["55", false],
    ["utama timur", true],
    ["hall a", false],
    ["", false],
    ["   ", false],
  ])("query %j → %s", (query, expected) => {
    expect(isStrictGateMatch(east, query)).toBe(expected);
  });

  it("an absent field never matches, not even the word null", () => {
    expect(isStrictGateMatch(bare, "null")).toBe(false);
    expect(isStrictGateMatch(bare, "VIP-7")).toBe(true);
  });
});

describe("filterGatesByQuery", () => {
  const gates = [east, bare, west];
  it.each([
    ["", [east, bare, west]],
    ["  ", [east, bare, west]],
    ["UTAMA", [east, west]],
    ["hall b", [west]],
    ["t9cp", [east]],
    ["vip", [bare]],
    ["null", []],
  ])("query %j", (query, expected) => {
    expect(filterGatesByQuery(gates, query)).toEqual(expected);
  });
});

describe("soleStrictMatch", () => {
  it.each([
    ["t9cp6p86", east],
    ["utama", null],
    ["hall b", null],
    ["", null],
  ])("query %j", (query, expected) => {
    expect(soleStrictMatch([east, west], query)).toBe(expected);
  });
});

it("mirrorList trims lines, drops blank ones and keeps the order", () => {
  expect(mirrorList(" git@b:r.git \n\n  \nhttps://c/r.git\r\n")).toEqual(["git@b:r.git", "https://c/r.git"]);
  expect(mirrorList("")).toEqual([]);
});
