// The register map: rows, the combinations the device accepts, and what is sent for them.
// Pure functions only, so that node's test runner can import this file.

export const TYPES = [
  ['int', 'int'],
  ['uint', 'uint'],
  ['long', 'long'],
  ['float1234', 'float 1234'],
  ['float4321', 'float 4321'],
];
export const FLOAT = new Set(['float1234', 'float4321']);
export const MAX_VALUES = 200;
export const MAP_FIELDS = ['name', 'addr', 'count', 'type', 'regSize', 'valSize', 'prec', 'trend'];

let nextId = 1;

/** 32-bit registers hold 32-bit values, and floats and "long" always take 32 bits:
 *  such a row has no choice of value width. */
export function valueWidthLocked(row) {
  return Number(row.regSize) === 32 || FLOAT.has(row.type) || row.type === 'long';
}

/** 16-bit registers taken by one value of the row. */
export function registersPerValue(row) {
  return row.valSize === 32 && row.regSize === 16 ? 2 : 1;
}

export function clampInt(v, min, max, fallback) {
  const n = Number(String(v).trim());
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}

/** Keeps a row to combinations the device accepts. */
export function normalise(row) {
  row.addr = clampInt(row.addr, 0, 65535, 0);
  row.count = clampInt(row.count, 1, MAX_VALUES, 1);
  if (!TYPES.some(([t]) => t === row.type)) row.type = 'int';
  row.regSize = Number(row.regSize) === 32 ? 32 : 16;
  row.valSize = Number(row.valSize) === 32 ? 32 : 16;
  if (valueWidthLocked(row)) row.valSize = 32;
  row.prec = clampInt(row.prec, 0, 20, 2);
  row.trend = row.trend === true || row.trend === 'true' || row.trend === 1 || row.trend === '1';
  row.name = String(row.name ?? '').slice(0, 40);
  return row;
}

export function newRow(props = {}) {
  return normalise({
    id: nextId++,
    name: '', addr: 0, count: 1, type: 'int', regSize: 16, valSize: 16, prec: 2, trend: false,
    ...props,
    values: [], error: '', note: '', write: '',
  });
}

/** The row that "Add run" appends: right after the last one, of the same kind. */
export function rowAfter(last, index) {
  const addr = last ? last.addr + last.count * registersPerValue(last) : 0;
  return newRow({ name: `Run ${index + 1}`, addr, count: 1, type: last?.type ?? 'int', regSize: last?.regSize ?? 16, valSize: last?.valSize ?? 16 });
}

export const mapOf = (row) => Object.fromEntries(MAP_FIELDS.map((k) => [k, row[k]]));
export const rowLabel = (row, i) => (row.name ? `${row.name}` : `row ${i + 1}`);

export function readParams(row) {
  const p = { regAddr: row.addr, valuesCnt: row.count, regType: row.type, regSize: row.regSize, valSize: row.valSize };
  if (FLOAT.has(row.type)) p.floatPrec = row.prec;
  return p;
}

/** Splits a reply array's text into its numbers as the device's formatter wrote them. */
export function valueTexts(text) {
  const inner = text.trim().replace(/^\[/, '').replace(/\]$/, '').trim();
  return inner === '' ? [] : inner.split(',').map((s) => s.trim());
}

/** The numbers typed into a row's write field; throws an Error worded for the user. */
export function parseWriteValues(row) {
  const text = row.write.trim();
  if (!text) throw new Error('Enter the values to write.');
  const tokens = text.split(/[\s;,]+/).filter(Boolean);
  if (tokens.length > MAX_VALUES) throw new Error(`At most ${MAX_VALUES} values can be written at once.`);
  return tokens.map((t) => {
    const n = Number(t);
    if (t === '' || !Number.isFinite(n)) throw new Error(`“${t}” is not a number (use a decimal point).`);
    if (!FLOAT.has(row.type)) {
      if (!Number.isInteger(n)) throw new Error(`“${t}” is not a whole number; ${row.type} takes whole numbers.`);
      const [min, max] = row.valSize === 32 ? [-2147483648, 4294967295] : [-32768, 65535];
      if (n < min || n > max) throw new Error(`${t} does not fit in ${row.valSize} bits (${min} to ${max}).`);
    }
    return n;
  });
}
