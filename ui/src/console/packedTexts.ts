// A column of texts packed into one string.
//
// A roster of 100,000 participants held as separate strings is several
// hundred thousand objects that every major garbage collection of the page
// walks and moves, in a pause that grows with their number; packed, a column
// is one string and one offset array, whatever its length. A value is cut
// out of the packed string when it is shown (only the rows in view are).
//
// Values are joined with a NUL between them, so a search for a text without
// NUL never matches across two values. Lookup by value goes through an
// open-addressing table of positions, built on the first lookup.

const SEPARATOR = "\u0000";

export interface PackedTextsParts {
  text: string;
  ends: Int32Array;
  table: Int32Array | null;
}

export class PackedTexts {
  /** Positions by hash of their value; -1 marks an empty slot. */
  private table: Int32Array | null = null;

  private constructor(
    private readonly text: string,
    /** Offset just past each value in `text`. */
    private readonly ends: Int32Array,
  ) {}

  static from(values: ArrayLike<string>): PackedTexts {
    const n = values.length;
    const ends = new Int32Array(n);
    let offset = 0;
    for (let i = 0; i < n; i++) {
      offset += values[i].length;
      ends[i] = offset;
      offset += SEPARATOR.length;
    }
    return new PackedTexts(Array.prototype.join.call(values, SEPARATOR), ends);
  }

  /**
   * The column as plain parts that can be posted between threads (the
   * arrays transferred); `withTable`: its lookup table built first, so the
   * receiver's first lookup does not build it.
   */
  toParts(withTable = false): PackedTextsParts {
    if (withTable) this.table ??= this.buildTable();
    return { text: this.text, ends: this.ends, table: this.table };
  }

  static fromParts(parts: PackedTextsParts): PackedTexts {
    const packed = new PackedTexts(parts.text, parts.ends);
    packed.table = parts.table;
    return packed;
  }

  get length(): number {
    return this.ends.length;
  }

  private start(i: number): number {
    return i === 0 ? 0 : this.ends[i - 1] + SEPARATOR.length;
  }

  /** The value at position `i`. */
  at(i: number): string {
    return this.text.slice(this.start(i), this.ends[i]);
  }

  /** The same values in the same order. */
  equals(other: PackedTexts): boolean {
    if (this === other) return true;
    if (this.text !== other.text || this.ends.length !== other.ends.length) return false;
    for (let i = 0; i < this.ends.length; i++) if (this.ends[i] !== other.ends[i]) return false;
    return true;
  }

  /** Sets `marks[i]` to 1 for every value that contains `query`. */
  markContaining(query: string, marks: Uint8Array): void {
    const n = this.ends.length;
    if (query.includes(SEPARATOR)) {
      for (let i = 0; i < n; i++) if (this.at(i).includes(query)) marks[i] = 1;
      return;
    }
    if (query === "") {
      marks.fill(1, 0, n);
      return;
    }
    const { text, ends } = this;
    let row = 0;
    let from = 0;
    for (;;) {
      const found = text.indexOf(query, from);
      if (found < 0) return;
      // Matches come in text order and none spans a separator: the value
      // holding this one is the first that ends at or after its end.
      while (row < n && ends[row] < found + query.length) row++;
      if (row >= n) return;
      marks[row] = 1;
      from = ends[row] + SEPARATOR.length;
      row++;
    }
  }

  /** The first position whose value is `value`, or -1. */
  indexOf(value: string): number {
    const table = this.table ?? (this.table = this.buildTable());
    const mask = table.length - 1;
    for (let slot = hashOf(value, 0, value.length) & mask; ; slot = (slot + 1) & mask) {
      const pos = table[slot];
      if (pos < 0) return -1;
      if (this.holds(pos, value)) return pos;
    }
  }

  private buildTable(): Int32Array {
    const n = this.ends.length;
    let size = 2;
    while (size < 2 * n) size *= 2;
    const table = new Int32Array(size).fill(-1);
    const mask = size - 1;
    for (let i = 0; i < n; i++) {
      const start = this.start(i);
      for (let slot = hashOf(this.text, start, this.ends[i]) & mask; ; slot = (slot + 1) & mask) {
        const pos = table[slot];
        if (pos < 0) {
          table[slot] = i;
          break;
        }
        if (this.holds(pos, this.at(i))) break; // the first position of a value is kept
      }
    }
    return table;
  }

  /** Whether the value at `pos` is `value`. */
  private holds(pos: number, value: string): boolean {
    const start = this.start(pos);
    return this.ends[pos] - start === value.length && this.text.startsWith(value, start);
  }
}

/** FNV-1a over the UTF-16 code units of `text` from `start` to `end`. */
function hashOf(text: string, start: number, end: number): number {
  let h = 0x811c9dc5;
  for (let k = start; k < end; k++) h = Math.imul(h ^ text.charCodeAt(k), 0x01000193);
  return h >>> 0;
}
