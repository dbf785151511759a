// A column of texts packed into one array of UTF-16 code units.
//
// A roster of 100,000 participants held as separate strings is several
// hundred thousand objects that every major garbage collection of the page
// walks and moves, in a pause that grows with their number; packed, a column
// is one array of code units and one offset array, whatever its length. The
// arrays are plain buffers, so the roster's worker hands them to the page
// without a copy: a column received as a string would cost the page's thread
// tens of milliseconds to copy in. A column whose code units all fit in a
// byte is held in bytes. A value is cut out of the array when it is shown
// (only the rows in view are).
//
// Values are joined with a NUL between them, so a search for a text without
// NUL never matches across two values. Lookup by value goes through an
// open-addressing table of positions, built on the first lookup.

const SEPARATOR = 0;

/** The code units of a column: bytes where every one fits, else 16 bits each. */
export type CodeUnits = Uint8Array | Uint16Array;

export interface PackedTextsParts {
  codes: CodeUnits;
  ends: Int32Array;
  table: Int32Array | null;
}

/** The text of code units `from` to `to` of `codes`. */
function textOf(codes: CodeUnits, from: number, to: number): string {
  const STEP = 4096; // arguments per call, well below any engine's limit
  if (to - from <= STEP) return String.fromCharCode.apply(null, codes.subarray(from, to) as unknown as number[]);
  const parts: string[] = [];
  for (let k = from; k < to; k += STEP) parts.push(textOf(codes, k, Math.min(to, k + STEP)));
  return parts.join("");
}

/** Same kind, length and elements; compared four bytes at a time where aligned. */
export function sameElements(a: Uint8Array | Uint16Array | Int32Array, b: Uint8Array | Uint16Array | Int32Array): boolean {
  if (a.BYTES_PER_ELEMENT !== b.BYTES_PER_ELEMENT || a.length !== b.length) return false;
  let k = 0;
  if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
    const words = a.byteLength >>> 2;
    const x = new Int32Array(a.buffer, a.byteOffset, words);
    const y = new Int32Array(b.buffer, b.byteOffset, words);
    for (let w = 0; w < words; w++) if (x[w] !== y[w]) return false;
    k = (words * 4) / a.BYTES_PER_ELEMENT;
  }
  for (; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
}

export class PackedTexts {
  /** Positions by hash of their value; -1 marks an empty slot. */
  private table: Int32Array | null = null;

  private constructor(
    /** The values' code units, a SEPARATOR after each but the last. */
    private readonly codes: CodeUnits,
    /** Offset just past each value in `codes`. */
    private readonly ends: Int32Array,
  ) {}

  static from(values: ArrayLike<string>): PackedTexts {
    const n = values.length;
    const ends = new Int32Array(n);
    let offset = 0;
    let wide = false;
    for (let i = 0; i < n; i++) {
      const value = values[i];
      for (let k = 0; k < value.length && !wide; k++) wide = value.charCodeAt(k) > 0xff;
      offset += value.length;
      ends[i] = offset;
      offset += 1;
    }
    const length = Math.max(0, offset - 1);
    const codes = wide ? new Uint16Array(length) : new Uint8Array(length);
    let at = 0;
    for (let i = 0; i < n; i++) {
      const value = values[i];
      for (let k = 0; k < value.length; k++) codes[at++] = value.charCodeAt(k);
      at++; // SEPARATOR, already zero
    }
    return new PackedTexts(codes, ends);
  }

  /**
   * The column as plain parts that can be posted between threads (the
   * arrays transferred); `withTable`: its lookup table built first, so the
   * receiver's first lookup does not build it.
   */
  toParts(withTable = false): PackedTextsParts {
    if (withTable) this.table ??= this.buildTable();
    return { codes: this.codes, ends: this.ends, table: this.table };
  }

  static fromParts(parts: PackedTextsParts): PackedTexts {
    const packed = new PackedTexts(parts.codes, parts.ends);
    packed.table = parts.table;
    return packed;
  }

  get length(): number {
    return this.ends.length;
  }

  private start(i: number): number {
    return i === 0 ? 0 : this.ends[i - 1] + 1;
  }

  /** The value at position `i`. */
  at(i: number): string {
    return textOf(this.codes, this.start(i), this.ends[i]);
  }

  /** The value at position `i` is empty. */
  isEmpty(i: number): boolean {
    return this.ends[i] === this.start(i);
  }

  /** The same values in the same order. */
  equals(other: PackedTexts): boolean {
    if (this === other) return true;
    return sameElements(this.ends, other.ends) && sameElements(this.codes, other.codes);
  }

  /** Sets `marks[i]` to 1 for every value that contains `query`. */
  markContaining(query: string, marks: Uint8Array): void {
    const n = this.ends.length;
    if (query.includes(String.fromCharCode(SEPARATOR))) {
      for (let i = 0; i < n; i++) if (this.at(i).includes(query)) marks[i] = 1;
      return;
    }
    if (query === "") {
      marks.fill(1, 0, n);
      return;
    }
    const { codes, ends } = this;
    const q = Array.from({ length: query.length }, (_, k) => query.charCodeAt(k));
    let row = 0;
    let from = 0;
    for (;;) {
      const found = indexOfCodes(codes, q, from);
      if (found < 0) return;
      // Matches come in order and none spans a separator: the value holding
      // this one is the first that ends at or after its end.
      while (row < n && ends[row] < found + q.length) row++;
      if (row >= n) return;
      marks[row] = 1;
      from = ends[row] + 1;
      row++;
    }
  }

  /** The first position whose value is `value`, or -1. */
  indexOf(value: string): number {
    const table = this.table ?? (this.table = this.buildTable());
    const mask = table.length - 1;
    let h = FNV_OFFSET;
    for (let k = 0; k < value.length; k++) h = Math.imul(h ^ value.charCodeAt(k), FNV_PRIME);
    for (let slot = (h >>> 0) & mask; ; slot = (slot + 1) & mask) {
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
      for (let slot = hashOf(this.codes, start, this.ends[i]) & mask; ; slot = (slot + 1) & mask) {
        const pos = table[slot];
        if (pos < 0) {
          table[slot] = i;
          break;
        }
        if (this.sameValues(pos, i)) break; // the first position of a value is kept
      }
    }
    return table;
  }

  /** Whether the value at `pos` is `value`. */
  private holds(pos: number, value: string): boolean {
    const start = this.start(pos);
    if (this.ends[pos] - start !== value.length) return false;
    for (let k = 0; k < value.length; k++) if (this.codes[start + k] !== value.charCodeAt(k)) return false;
    return true;
  }

  /** Whether the values at `a` and `b` are the same. */
  private sameValues(a: number, b: number): boolean {
    const x = this.start(a);
    const y = this.start(b);
    const length = this.ends[a] - x;
    if (this.ends[b] - y !== length) return false;
    for (let k = 0; k < length; k++) if (this.codes[x + k] !== this.codes[y + k]) return false;
    return true;
  }
}

/** The first offset from `from` on where `codes` holds `q` (not empty), or -1. */
function indexOfCodes(codes: CodeUnits, q: number[], from: number): number {
  const last = codes.length - q.length;
  for (let k = codes.indexOf(q[0], from); k >= 0 && k <= last; k = codes.indexOf(q[0], k + 1)) {
    let j = 1;
    while (j < q.length && codes[k + j] === q[j]) j++;
    if (j === q.length) return k;
  }
  return -1;
}

const FNV_OFFSET = 0x811c9dc5;
const FNV_PRIME = 0x01000193;

/** FNV-1a over the code units of `codes` from `start` to `end`. */
function hashOf(codes: CodeUnits, start: number, end: number): number {
  let h = FNV_OFFSET;
  for (let k = start; k < end; k++) h = Math.imul(h ^ codes[k], FNV_PRIME);
  return h >>> 0;
}
