// When keys were typed, as far as the page can tell.
//
// A key event carries its own time stamp, the time the key was typed; the
// page may handle it much later (a busy page, or a window that hands the
// page one key at a time, tens or hundreds of milliseconds apart and seconds
// after they were typed). Rules that tell a reader's burst from a person's
// typing go by the stamps, so a busy page never changes what a burst is.
// Where the engine gives no believable stamp, a key counts at the time it
// is handled. A gap is measured on one clock only: between the stamps when
// both keys have one, between the handling times otherwise.

/**
 * How far ahead of the page's clock a key's stamp may be and still be
 * believed. WebKitGTK stamps keys with the display server's time plus an
 * offset that stays the same for the page's life but differs from run to
 * run: from a few tens of milliseconds ahead of the page's clock up to
 * about 200 ms on a busy PC. A constant offset leaves every gap as it was;
 * a stamp on another time base altogether (since the epoch, since boot) is
 * far further off.
 */
export const STAMP_AHEAD_TOLERANCE_MS = 1000;

/**
 * A key event's own time stamp on the page's clock (performance.now()),
 * when it is believable: a positive finite time not more than
 * STAMP_AHEAD_TOLERANCE_MS ahead of `now`, however long ago. Undefined
 * otherwise.
 */
export function stampOf(e: { timeStamp: number }, now: number = performance.now()): number | undefined {
  const at = e.timeStamp;
  return Number.isFinite(at) && at > 0 && at <= now + STAMP_AHEAD_TOLERANCE_MS ? at : undefined;
}

const finite = (stamp: number | undefined) => (stamp !== undefined && Number.isFinite(stamp) ? stamp : NaN);

/** The last key marked, on both clocks; the gap from it to a later key. */
export class KeyClock {
  /** Page time when the last marked key was handled. */
  private handledAt = -Infinity;
  /** Its stamp; NaN when it had none. */
  private stampedAt = NaN;

  /** Milliseconds from the last marked key to a key with this stamp, handled at `now`. */
  since(stamp: number | undefined, now: number = performance.now()): number {
    const at = finite(stamp);
    return !Number.isNaN(at) && !Number.isNaN(this.stampedAt) ? at - this.stampedAt : now - this.handledAt;
  }

  /** Marks a key with this stamp, handled at `now`. */
  mark(stamp: number | undefined, now: number = performance.now()): void {
    this.handledAt = now;
    this.stampedAt = finite(stamp);
  }

  /** Forgets the last key: the next gap is endless. */
  reset(): void {
    this.handledAt = -Infinity;
    this.stampedAt = NaN;
  }
}
