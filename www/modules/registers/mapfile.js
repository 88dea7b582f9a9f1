// Register maps on disk: the JSON map (both versions) and the CSV export read back.
// Pure functions.
import { TABLES, TABLE_IDS } from './addresses.js';
import { newRow, MAP_VERSION } from './model.js';
import { rowsFromV1, v1FromCsv } from './legacy.js';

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

/** The CSV export's columns; "Protocol address" is what loading reads back. */
export const CSV_HEAD = ['Name', 'Table', 'Address', 'Protocol address', 'Unit', 'Format', 'Byte order', 'Registers', 'Decimals', 'Trend', 'Value', 'Error'];

const tableOf = (text) => TABLE_IDS.find((t) => t === text || TABLES[t].label.toLowerCase() === String(text).trim().toLowerCase()) ?? text;

function rowsOf(list) {
  return list.map((fields, i) => {
    try {
      return newRow(fields);
    } catch (e) {
      throw new Error(`row ${i + 1}: ${e.message}`);
    }
  });
}

/**
 * The rows of a saved map or a CSV export of this page: {rows, notation}. A first-version
 * map or export becomes one row per value. Throws an Error worded for the user.
 */
export function rowsFromText(text) {
  const t = text.replace(/^\uFEFF/, '').trim();
  if (t.startsWith('{') || t.startsWith('[')) {
    let parsed;
    try { parsed = JSON.parse(t); } catch { throw new Error('The file is not valid JSON.'); }
    const list = Array.isArray(parsed) ? parsed : parsed?.rows;
    if (!Array.isArray(list)) throw new Error('The file holds no register rows.');
    const version = Array.isArray(parsed) ? 1 : Number(parsed.orvoRegisterMap ?? 1);
    if (version > MAP_VERSION) throw new Error(`The map is of version ${version}, made by a newer Orvo; this page reads versions 1 and 2.`);
    const rows = version === 1 ? rowsOf(list.flatMap((r) => rowsFromV1(r ?? {}))) : rowsOf(list);
    return { rows, notation: parsed.notation };
  }
  const table = parseCsv(t);
  const head = table[0]?.map((c) => c.trim().toLowerCase()) ?? [];
  if (table.length < 2 || head[0] !== 'name') throw new Error('This is not a register map or a CSV export of this page.');
  if (head[1] === 'address') return { rows: rowsOf(table.slice(1).flatMap((c) => rowsFromV1(v1FromCsv(c)))) };
  const col = (name) => head.indexOf(name.toLowerCase());
  const need = ['Table', 'Protocol address', 'Format'].filter((n) => col(n) < 0);
  if (need.length) throw new Error(`The CSV has no column ${need.join(', ')}.`);
  const get = (c, name) => (col(name) >= 0 ? c[col(name)]?.trim() ?? '' : undefined);
  return {
    rows: rowsOf(table.slice(1).map((c) => ({
      name: c[0], table: tableOf(get(c, 'Table')), addr: get(c, 'Protocol address'), unit: get(c, 'Unit'),
      format: get(c, 'Format'), order: get(c, 'Byte order') || undefined, length: get(c, 'Registers') || undefined,
      decimals: get(c, 'Decimals'), trend: get(c, 'Trend') === '1',
    }))),
  };
}
