// The latest scan of every roster position, held in typed columns cut into
// chunks of a fixed number of positions.
//
// A set of columns is never changed once made: an edit copies only the
// chunks it writes to and shares every other chunk with the columns it came
// from. A scan that changes one participant's row then costs one chunk (a
// few tens of kilobytes), not the whole columns (megabytes at 100,000
// participants), while every model handed to the table stays as it was.

/** `outcome` and `activity` values. */
export const NO_SCAN = 0;
export const PERMITTED = 1;
export const REFUSED = 2;
export const CHECKED_IN = 1;
export const CHECKED_OUT = 2;

/**
 * What a row shows of its latest scan beyond the columns: kept only for a
 * row that shows a text (a refused scan, a participant the roster does not
 * name), so a summary of 100,000 scans leaves no object per scan behind.
 */
export interface ScanTexts {
  /** The summary's name of a participant the roster does not name. */
  name: string | null;
  /** Why the scan was refused. */
  denialMessage: string | null;
  /** The card's reference, for a row without a name. */
  credentialRef: string | null;
}

/** A position's latest scan: plain values, so a drawn row can be compared by them. */
export interface RowScan {
  /** NO_SCAN, PERMITTED or REFUSED. */
  outcome: number;
  /** NO_SCAN, CHECKED_IN or CHECKED_OUT. */
  activity: number;
  /** Made in simulation. */
  simulated: boolean;
  /** lastTimestamp, checkinAt and checkoutAt as milliseconds; NaN when absent. */
  createdMs: number;
  checkinMs: number;
  checkoutMs: number;
  texts: ScanTexts | undefined;
}

export const NO_ROW_SCAN: RowScan = {
  outcome: NO_SCAN,
  activity: NO_SCAN,
  simulated: false,
  createdMs: NaN,
  checkinMs: NaN,
  checkoutMs: NaN,
  texts: undefined,
};

const CHUNK_BITS = 10;
const CHUNK = 1 << CHUNK_BITS;
const MASK = CHUNK - 1;

interface Chunk {
  outcome: Uint8Array;
  activity: Uint8Array;
  simulated: Uint8Array;
  createdMs: Float64Array;
  checkinMs: Float64Array;
  checkoutMs: Float64Array;
  /**
   * ScanTexts by offset in the chunk, only where there is one. A row that an
   * edit leaves unchanged keeps its object, so a row in view is drawn again
   * only when its data changed.
   */
  texts: Map<number, ScanTexts>;
}

function emptyChunk(): Chunk {
  return {
    outcome: new Uint8Array(CHUNK),
    activity: new Uint8Array(CHUNK),
    simulated: new Uint8Array(CHUNK),
    createdMs: new Float64Array(CHUNK).fill(NaN),
    checkinMs: new Float64Array(CHUNK).fill(NaN),
    checkoutMs: new Float64Array(CHUNK).fill(NaN),
    texts: new Map(),
  };
}

function copiedChunk(c: Chunk): Chunk {
  return {
    outcome: c.outcome.slice(),
    activity: c.activity.slice(),
    simulated: c.simulated.slice(),
    createdMs: c.createdMs.slice(),
    checkinMs: c.checkinMs.slice(),
    checkoutMs: c.checkoutMs.slice(),
    texts: new Map(c.texts),
  };
}

export class ScanColumns {
  private constructor(
    private readonly chunks: readonly Chunk[],
    /** Number of positions. */
    readonly size: number,
  ) {}

  outcome(i: number): number {
    return this.chunks[i >>> CHUNK_BITS].outcome[i & MASK];
  }

  activity(i: number): number {
    return this.chunks[i >>> CHUNK_BITS].activity[i & MASK];
  }

  createdMs(i: number): number {
    return this.chunks[i >>> CHUNK_BITS].createdMs[i & MASK];
  }

  checkinMs(i: number): number {
    return this.chunks[i >>> CHUNK_BITS].checkinMs[i & MASK];
  }

  checkoutMs(i: number): number {
    return this.chunks[i >>> CHUNK_BITS].checkoutMs[i & MASK];
  }

  texts(i: number): ScanTexts | undefined {
    return this.chunks[i >>> CHUNK_BITS].texts.get(i & MASK);
  }

  /** The scan at position `i`. */
  at(i: number): RowScan {
    const c = this.chunks[i >>> CHUNK_BITS];
    const k = i & MASK;
    return {
      outcome: c.outcome[k],
      activity: c.activity[k],
      simulated: c.simulated[k] === 1,
      createdMs: c.createdMs[k],
      checkinMs: c.checkinMs[k],
      checkoutMs: c.checkoutMs[k],
      texts: c.texts.get(k),
    };
  }

  /** Position `i` holds `scan` (its texts compared by value). */
  holds(i: number, scan: RowScan): boolean {
    const c = this.chunks[i >>> CHUNK_BITS];
    const k = i & MASK;
    return (
      c.outcome[k] === scan.outcome &&
      c.activity[k] === scan.activity &&
      c.simulated[k] === (scan.simulated ? 1 : 0) &&
      Object.is(c.createdMs[k], scan.createdMs) &&
      Object.is(c.checkinMs[k], scan.checkinMs) &&
      Object.is(c.checkoutMs[k], scan.checkoutMs) &&
      sameTexts(c.texts.get(k), scan.texts)
    );
  }

  /** An edit of these columns; they stay as they are. */
  edit(): ScanColumnsEdit {
    return new ScanColumnsEdit(this.chunks, this.size, false);
  }

  /** An edit of `size` new positions without a scan. */
  static build(size: number): ScanColumnsEdit {
    return new ScanColumnsEdit(
      Array.from({ length: Math.ceil(size / CHUNK) }, () => emptyChunk()),
      size,
      true,
    );
  }

  /** @internal */
  static of(chunks: readonly Chunk[], size: number): ScanColumns {
    return new ScanColumns(chunks, size);
  }
}

/**
 * New columns from existing ones, a chunk copied on its first write; or
 * from new ones (ScanColumns.build), written in place.
 */
export class ScanColumnsEdit {
  private readonly chunks: Chunk[];
  private readonly own: Uint8Array;
  private written: boolean;

  constructor(
    chunks: readonly Chunk[],
    private readonly size: number,
    fresh: boolean,
  ) {
    this.chunks = chunks.slice();
    this.own = new Uint8Array(chunks.length).fill(fresh ? 1 : 0);
    this.written = fresh;
  }

  set(i: number, scan: RowScan): void {
    const n = i >>> CHUNK_BITS;
    if (!this.own[n]) {
      this.chunks[n] = copiedChunk(this.chunks[n]);
      this.own[n] = 1;
    }
    const c = this.chunks[n];
    const k = i & MASK;
    c.outcome[k] = scan.outcome;
    c.activity[k] = scan.activity;
    c.simulated[k] = scan.simulated ? 1 : 0;
    c.createdMs[k] = scan.createdMs;
    c.checkinMs[k] = scan.checkinMs;
    c.checkoutMs[k] = scan.checkoutMs;
    if (scan.texts) c.texts.set(k, scan.texts);
    else c.texts.delete(k);
    this.written = true;
  }

  /** The edited columns; none when existing ones were left unchanged. */
  done(): ScanColumns | null {
    return this.written ? ScanColumns.of(this.chunks, this.size) : null;
  }
}

function sameTexts(a: ScanTexts | undefined, b: ScanTexts | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.name === b.name && a.denialMessage === b.denialMessage && a.credentialRef === b.credentialRef;
}
