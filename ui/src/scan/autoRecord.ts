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

/** The decision on screen as a later read is compared with it. */
export interface ShownPresentation {
  /** The credential text that was decided. */
  token: string;
  /** Its participant, when the decision named one. */
  pesertaId: string | null;
}

/**
 * Whether a read arriving while an auto-recorded permit is on screen belongs
 * to the same presentation: the same credential again (a reader that reports
 * one tap twice), or another credential of the participant on screen (a card
 * and then a QR code of one person). Such a read is neither decided nor
 * recorded: the permit on screen already stands for it, and a new decision
 * would offer that person the opposite action. `identify` names the holder
 * of a credential without writing anything; when it fails the read counts as
 * another person's.
 */
export async function samePresentation(
  shown: ShownPresentation | null,
  token: string,
  identify: (value: string) => Promise<string | null>,
): Promise<boolean> {
  if (!shown) return false;
  if (token === shown.token) return true;
  if (shown.pesertaId === null) return false;
  try {
    return (await identify(token)) === shown.pesertaId;
  } catch {
    return false;
  }
}
