// Reads planned together: consecutive rows of the same table and unit are read in as
// few requests as possible, without reading past what one request may carry and
// without bridging more than a few unused registers (a meter may refuse an address
// in a hole of its map).
import { TABLES } from './addresses.js';
import { FORMATS, wordsOf } from './formats.js';

export const LIMITS = { bits: 2000, words: 125, reg32: 62 };
export const MAX_GAP = { bits: 16, words: 4, reg32: 2 };

/** What a row reads: its kind of request and the span of addresses it covers. */
export function spanOf(row) {
  if (TABLES[row.table].bits) return { kind: 'bits', start: row.addr, size: 1 };
  const f = FORMATS[row.format];
  if (f.reg32) return { kind: 'reg32', start: row.addr, size: 1 };
  return { kind: 'words', start: row.addr, size: wordsOf(row.format, row.length) };
}

/**
 * Plans the requests for the rows: [{table, unit, kind, start, count, rows: [{row, offset}]}].
 * Rows in `alone` (a Set of row ids) get a request of their own.
 */
export function planReads(rows, { alone = new Set() } = {}) {
  const groups = new Map();
  for (const row of rows) {
    const span = spanOf(row);
    if (span.start + span.size > 65536) continue;
    const key = `${row.table}|${row.unit}|${span.kind}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push({ row, span });
  }
  const plan = [];
  for (const items of groups.values()) {
    items.sort((a, b) => a.span.start - b.span.start);
    let current = null;
    for (const { row, span } of items) {
      const end = span.start + span.size;
      const fits = current && !alone.has(row.id) && !current.alone
        && span.start - current.end <= MAX_GAP[span.kind]
        && Math.max(end, current.end) - current.start <= LIMITS[span.kind];
      if (fits) {
        current.end = Math.max(current.end, end);
        current.rows.push(row);
      } else {
        current = { table: row.table, unit: row.unit, kind: span.kind, start: span.start, end, rows: [row], alone: alone.has(row.id) };
        plan.push(current);
      }
    }
  }
  return plan.map((g) => ({
    table: g.table, unit: g.unit, kind: g.kind, start: g.start, count: g.end - g.start,
    rows: g.rows.map((row) => ({ row, offset: row.addr - g.start })),
  }));
}
