// Register addresses in the two notations meters' manuals use: the 0-based protocol
// address that travels in the request, and the 1-based table notation whose first
// digit names the table (00001 coils, 10001 discrete inputs, 30001 input registers,
// 40001 holding registers; six digits, e.g. 465536, reach the whole 65536 range).
import { refuse } from '../../js/numbers.js';

export const TABLES = {
  coils: { label: 'Coils', digit: '0', bits: true, writable: true, fn: '01' },
  discrete: { label: 'Discrete inputs', digit: '1', bits: true, writable: false, fn: '02' },
  input: { label: 'Input registers', digit: '3', bits: false, writable: false, fn: '04' },
  holding: { label: 'Holding registers', digit: '4', bits: false, writable: true, fn: '03' },
};
export const TABLE_IDS = Object.keys(TABLES);
const BY_DIGIT = Object.fromEntries(TABLE_IDS.map((t) => [TABLES[t].digit, t]));

export const NOTATIONS = [
  ['table', '1-based table (40001)'],
  ['protocol', '0-based protocol'],
];

/** The address as shown: "40001"/"400001" in table notation, "0" in protocol notation. */
export function formatAddress(table, addr, notation) {
  if (notation !== 'table') return String(addr);
  const n = addr + 1;
  return TABLES[table].digit + String(n).padStart(n <= 9999 ? 4 : 5, '0');
}

/**
 * Reads a typed address. In table notation five or six digits name the table too
 * (returned as .table); fewer digits are a 1-based number in the row's own table.
 * Throws an Error worded for the user.
 */
export function parseAddress(text, notation) {
  const t = String(text ?? '').trim();
  if (notation !== 'table') {
    if (!/^\d+$/.test(t) && !/^0x[0-9a-f]+$/i.test(t)) refuse(`“${t}” is not an address: type a whole number from 0 to 65535 (or hexadecimal, e.g. 0x1F).`);
    const n = Number(t);
    if (n > 65535) refuse(`${t} is out of range: protocol addresses run from 0 to 65535.`);
    return { addr: n };
  }
  if (!/^\d+$/.test(t)) refuse(`“${t}” is not an address: type e.g. 40001 (holding register 1) or 30001 (input register 1).`);
  if (t.length <= 4) {
    const n = Number(t);
    if (n < 1) refuse('Register numbers in table notation start at 1.');
    return { addr: n - 1 };
  }
  if (t.length > 6) refuse(`${t} has too many digits: table addresses have five digits (40001) or six (400001).`);
  const table = BY_DIGIT[t[0]];
  if (!table) refuse(`${t} names no table: the first digit is 0 (coils), 1 (discrete inputs), 3 (input registers) or 4 (holding registers).`);
  const n = Number(t.slice(1));
  const max = t.length === 5 ? 9999 : 65536;
  if (n < 1 || n > max) refuse(`${t} is out of range: ${TABLES[table].label.toLowerCase()} run from ${formatAddress(table, 0, 'table')} to ${t[0]}${t.length === 5 ? '9999' : '65536'}.`);
  return { table, addr: n - 1 };
}
