// Register maps of the first version: one row was a run of values read through the
// engine's typed formats. They load as rows of the current model reading the same
// registers, decoded the way the engine decoded them.
import { clampInt } from '../../js/numbers.js';

const TYPES = ['int', 'uint', 'long', 'float1234', 'float4321'];
const FLOAT = new Set(['float1234', 'float4321']);

/** 32-bit registers hold 32-bit values, and floats and "long" always take 32 bits. */
export const valueWidthLocked = (r) => Number(r.regSize) === 32 || FLOAT.has(r.type) || r.type === 'long';

/** A first-version row kept to the combinations the engine accepted (fields clamped, as
 *  those maps always were). */
export function normaliseV1(r) {
  const row = {
    name: String(r.name ?? '').slice(0, 40),
    addr: clampInt(r.addr, 0, 65535, 0),
    count: clampInt(r.count, 1, 200, 1),
    type: TYPES.includes(r.type) ? r.type : 'int',
    regSize: Number(r.regSize) === 32 ? 32 : 16,
    valSize: Number(r.valSize) === 32 ? 32 : 16,
    prec: clampInt(r.prec, 0, 20, 2),
    trend: r.trend === true || r.trend === 'true' || r.trend === 1 || r.trend === '1',
  };
  if (valueWidthLocked(row)) row.valSize = 32;
  return row;
}

/** The format, byte order and decimals that decode a first-version type as the engine did.
 *  Over 16-bit registers "int"/"uint" 32-bit values and "float1234" have their low word
 *  first; "long" and "float4321" their high word first. float1234 over 16-bit registers and
 *  float4321 over 32-bit ones were shown with fixed decimals, the other floats in short form. */
function formatOfV1(r) {
  if (r.regSize === 32) {
    if (r.type === 'int') return ['int32r', 'ABCD', ''];
    if (r.type === 'float4321') return ['float32r', 'ABCD', r.prec];
    if (r.type === 'float1234') return ['float32r', 'CDAB', ''];
    return ['uint32r', 'ABCD', ''];
  }
  switch (r.type) {
    case 'long': return ['uint32', 'ABCD', ''];
    case 'float4321': return ['float32', 'ABCD', ''];
    case 'float1234': return ['float32', 'CDAB', r.prec];
    case 'int': return r.valSize === 32 ? ['int32', 'CDAB', ''] : ['int16', 'ABCD', ''];
    default: return r.valSize === 32 ? ['uint32', 'CDAB', ''] : ['uint16', 'ABCD', ''];
  }
}

/** The rows (as plain map fields) that one first-version row becomes: one per value. */
export function rowsFromV1(raw) {
  const r = normaliseV1(raw);
  const [format, order, decimals] = formatOfV1(r);
  const step = r.regSize === 16 && r.valSize === 32 ? 2 : 1;
  const out = [];
  for (let k = 0; k < r.count && r.addr + k * step <= 65535; k++) {
    out.push({
      name: r.count > 1 && r.name ? `${r.name} [${k + 1}]` : r.name,
      table: 'holding', addr: r.addr + k * step, unit: '', format, order, length: 1, decimals, trend: r.trend && k < 8,
    });
  }
  return out;
}

/** The first eight columns of a first-version CSV export, as a first-version row. */
export const v1FromCsv = (c) => ({ name: c[0], addr: c[1], count: c[2], type: c[3], regSize: c[4], valSize: c[5], prec: c[6], trend: c[7] });
