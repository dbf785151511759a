import { describe, expect, it } from "vitest";
import { diskSource } from "../test/fixtures";
import { STEPS, nextStep, previousStep, stepIndex, switchesToDisk, visibleSteps, type WizardMode } from "./wizardSteps";

describe("wizard steps", () => {
  it("online hides the Disk step; the other modes show all five", () => {
    expect(visibleSteps("online")).toEqual(["Mode", "Server", "Gate", "Selesai"]);
    expect(visibleSteps("disk")).toEqual([...STEPS]);
    expect(visibleSteps("path")).toEqual([...STEPS]);
  });

  const walk = (mode: WizardMode, move: (i: number, m: WizardMode) => number, from: number) => {
    const seen = [STEPS[from]];
    for (let i = 0, at = from; i < 5; i++) seen.push(STEPS[(at = move(at, mode))]);
    return seen;
  };

  it.each([
    ["online", ["Mode", "Server", "Gate", "Selesai", "Selesai", "Selesai"]],
    ["disk", ["Mode", "Server", "Disk", "Gate", "Selesai", "Selesai"]],
  ] as const)("Lanjut in mode %s stops at Selesai", (mode, expected) => {
    expect(walk(mode, nextStep, 0)).toEqual(expected);
  });

  it.each([
    ["online", ["Selesai", "Gate", "Server", "Mode", "Mode", "Mode"]],
    ["path", ["Selesai", "Gate", "Disk", "Server", "Mode", "Mode"]],
  ] as const)("Kembali in mode %s stops at Mode", (mode, expected) => {
    expect(walk(mode, previousStep, stepIndex("Selesai"))).toEqual(expected);
  });

  it("switches to the disk mode only untouched by hand and only for a usable disk", () => {
    const broken = diskSource("/media/a", { error: "Repository di disk tidak memuat commit apa pun." });
    const good = diskSource("/media/b");
    expect(switchesToDisk(false, [])).toBe(false);
    expect(switchesToDisk(false, [broken])).toBe(false);
    expect(switchesToDisk(false, [broken, good])).toBe(true);
    expect(switchesToDisk(true, [good])).toBe(false);
  });
});
