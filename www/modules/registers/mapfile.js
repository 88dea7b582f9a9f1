// Register maps on disk: the JSON map and the CSV export read back. Pure functions.
import { newRow, mapOf } from './model.js';

export function parseCsv(text) {
  const out = [];
  let row = [], cell = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; }
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; }
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(cell); out.push(row); row = []; cell = '';
    } else cell += c;
  }
  if (cell !== '' || row.length) { row.push(cell); out.push(row); }
  return out.filter((r) => r.some((c) => c.trim() !== ''));
}

/** Rows from a saved map or a CSV export of the page; throws an Error worded for the user. */
export function rowsFromText(text) {
  const t = text.replace(/^\uFEFF/, '').trim();
  if (t.startsWith('{') || t.startsWith('[')) {
    const parsed = JSON.parse(t);
    const list = Array.isArray(parsed) ? parsed : parsed.rows;
    if (!Array.isArray(list)) throw new Error('The file holds no register rows.');
    return list.map((r) => newRow(r));
  }
  const table = parseCsv(t);
  if (table.length < 2 || !/^name$/i.test(table[0][0]?.trim() ?? '')) throw new Error('This is not a register map or a CSV export of this page.');
  return table.slice(1).map((c) => newRow({
    name: c[0], addr: c[1], count: c[2], type: c[3], regSize: c[4], valSize: c[5], prec: c[6], trend: c[7],
  }));
}

export function mapText(rows) {
  return JSON.stringify({ orvoRegisterMap: 1, rows: rows.map(mapOf) }, null, 2) + '\n';
}
