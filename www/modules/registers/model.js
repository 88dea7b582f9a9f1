// The register map: one row per value, with its table, address, unit and format.
// Pure functions only, so that node's test runner can import this file.
import { TABLES, TABLE_IDS } from './addresses.js';
import { FORMATS, REGISTER_FORMATS, ORDERS, MAX_TEXT_WORDS, wordsOf } from './formats.js';
import { refuse } from '../../js/numbers.js';

export const MAP_VERSION = 2;
export const MAP_FIELDS = ['name', 'table', 'addr', 'unit', 'format', 'order', 'length', 'decimals', 'trend'];
const VARIABLE = new Set(['hex', 'bin', 'text']);

let nextId = 1;

/** Addresses one row covers: 1 for a bit or a 32-bit register, else its 16-bit words. */
export function widthOf(row) {
  if (TABLES[row.table].bits || FORMATS[row.format].reg32) return 1;
  return wordsOf(row.format, row.length);
}

export const hasLength = (format) => VARIABLE.has(format);
export const isFloat = (format) => FORMATS[format].kind === 'float';

/**
 * Checks and completes a row's map fields; throws an Error worded for the user naming
 * the field. Nothing out of range is clamped.
 */
export function checkFields(f) {
  const table = f.table ?? 'holding';
  if (!TABLE_IDS.includes(table)) refuse(`“${table}” is not a table (coils, discrete, input, holding).`);
  const bits = TABLES[table].bits;
  const format = bits ? 'bit' : (f.format ?? 'uint16');
  if (!REGISTER_FORMATS.includes(format) && !bits) refuse(`“${format}” is not a register format.`);
  const order = f.order ?? 'ABCD';
  if (!ORDERS.some(([o]) => o === order)) refuse(`“${order}” is not a byte order (ABCD, CDAB, BADC, DCBA).`);
  const whole = (v, min, max, what) => {
    if (!Number.isInteger(Number(v)) || v === '' || v === null || Number(v) < min || Number(v) > max) refuse(`${what} must be a whole number from ${min} to ${max}, not “${v}”.`);
    return Number(v);
  };
  const addr = whole(f.addr ?? 0, 0, 65535, 'The address');
  const unit = f.unit === undefined || f.unit === '' || f.unit === null ? '' : whole(f.unit, 0, 247, 'The unit address');
  const length = hasLength(format) ? whole(f.length ?? 1, 1, MAX_TEXT_WORDS, 'The number of registers') : 1;
  const decimals = isFloat(format) && f.decimals !== undefined && f.decimals !== '' && f.decimals !== null
    ? whole(f.decimals, 0, 20, 'The decimals') : '';
  const row = { name: String(f.name ?? '').slice(0, 40), table, addr, unit, format, order, length, decimals, trend: f.trend === true };
  if (addr + widthOf(row) > 65536) refuse(`The value at ${addr} would run past the last address, 65535.`);
  return row;
}

/** A row on the page: its map fields and what the page knows of it. */
export function newRow(fields = {}) {
  return { id: nextId++, ...checkFields(fields), text: '', number: null, error: '', note: '', write: '', fieldErrors: {} };
}

/** The row "Add row" appends: right after the last one, of the same kind. */
export function rowAfter(last) {
  if (!last) return newRow({ table: 'holding', addr: 0, format: 'uint16' });
  const addr = last.addr + widthOf(last);
  const fields = mapOf(last);
  return newRow({ ...fields, name: '', addr: addr + widthOf(last) > 65536 ? last.addr : addr });
}

export const mapOf = (row) => Object.fromEntries(MAP_FIELDS.map((k) => [k, row[k]]));
export const rowLabel = (row, i) => (row.name ? row.name : `row ${i + 1}`);

export function mapText(rows, notation) {
  return JSON.stringify({ orvoRegisterMap: MAP_VERSION, notation, rows: rows.map(mapOf) }, null, 2) + '\n';
}
