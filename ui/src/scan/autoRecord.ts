// The auto-record switch, the one thing the UI keeps across restarts:
// local storage key "gate-auto-record", "1" on and "0" off. Anything else,
// or storage that cannot be read, means off; a failed write is ignored.

export const AUTO_RECORD_KEY = "gate-auto-record";

export function readAutoRecord(): boolean {
  try {
    return window.localStorage.getItem(AUTO_RECORD_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeAutoRecord(on: boolean): void {
  try {
    window.localStorage.setItem(AUTO_RECORD_KEY, on ? "1" : "0");
  } catch {
    // The switch keeps its value for as long as the console stays open.
  }
}
