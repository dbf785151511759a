// Reader bursts as the station's window (WebKitGTK on an X display) handed
// them to the page, recorded by a listener on the page's keydown events
// while a reader's bursts were typed (a few ms a key, then Enter) on a
// 2-CPU PC under load, some during a revision pass of 100,000
// participants. Each key: its value, its event's time stamp and the page's
// clock when the page handled it, both in ms from the burst's first key
// handled. Stamps run ahead of the handling by a constant offset of the
// run, and behind it by up to seconds when the page was held up.

export type RecordedKey = [key: string, stamp: number, handled: number];

export interface RecordedBurst {
  name: string;
  value: string;
  keys: RecordedKey[];
}

export const RECORDED_BURSTS: RecordedBurst[] = [
  {
    name: "handed over 20-100 ms apart on a busy PC, stamps 95 ms ahead",
    value: "04A1015839F6",
    keys: [
      ["0", 95, 0], ["4", 99, 151], ["Shift", 103, 212], ["A", 103, 214], ["1", 112, 266], ["0", 114, 316], ["1", 115, 359],
      ["5", 120, 389], ["8", 122, 429], ["3", 124, 465], ["9", 126, 562], ["Shift", 129, 597], ["F", 129, 599], ["6", 136, 640],
      ["Enter", 175, 698],
    ],
  },
  {
    name: "stamps 185 ms ahead, Enter handled 820 ms after the last character",
    value: "04A1079191F6",
    keys: [
      ["0", 185, 0], ["4", 194, 4], ["Shift", 200, 12], ["A", 201, 14], ["1", 209, 25], ["0", 216, 33], ["7", 219, 35],
      ["9", 226, 41], ["1", 228, 55], ["9", 242, 57], ["1", 246, 63], ["Shift", 249, 79], ["F", 249, 80], ["6", 257, 86],
      ["Enter", 624, 905],
    ],
  },
  {
    name: "handled 5 s after it was typed, keys up to 475 ms apart",
    value: "04A1042543F6",
    keys: [
      ["0", -5086, 0], ["4", -5068, 475], ["Shift", -5063, 657], ["A", -5063, 661], ["1", -5060, 876], ["0", -5058, 1222],
      ["4", -5046, 1246], ["2", -5044, 1343], ["5", -5041, 1565], ["4", -5039, 1580], ["3", -5037, 1582], ["Shift", -5023, 1582],
      ["F", -5023, 1594], ["6", -5018, 1596], ["Enter", -4759, 1596],
    ],
  },
  {
    name: "a QR code, its first character handled 1.1 s after its Shift and 5 s after it was typed",
    value: "QR-P029652-7c1e",
    keys: [
      ["Shift", -5048, 0], ["Q", -5045, 1091], ["Shift", -5030, 1230], ["R", -5030, 1307], ["-", -5020, 1343],
      ["Shift", -5006, 1362], ["P", -5006, 1367], ["0", -5003, 1368], ["2", -4995, 1373], ["9", -4976, 1386],
      ["6", -4964, 1398], ["5", -4962, 1412], ["2", -4955, 1446], ["-", -4948, 1467], ["7", -4941, 1471], ["c", -4938, 1483],
      ["1", -4936, 1484], ["e", -4934, 1487], ["Enter", -4716, 1502],
    ],
  },
  {
    name: "a QR code, stamps 190 ms ahead, Enter handled 660 ms after the last character",
    value: "QR-P077166-7c1e",
    keys: [
      ["Shift", 188, 0], ["Q", 188, 4], ["Shift", 190, 9], ["R", 191, 17], ["-", 197, 21], ["Shift", 199, 24], ["P", 199, 25],
      ["0", 209, 27], ["7", 211, 28], ["7", 214, 28], ["1", 219, 29], ["6", 228, 44], ["6", 234, 51], ["-", 250, 66],
      ["7", 255, 72], ["c", 259, 72], ["1", 263, 74], ["e", 269, 80], ["Enter", 892, 738],
    ],
  },
];
