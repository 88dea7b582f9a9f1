// Register formats and byte orders: one table that turns the raw 16-bit words of a
// device into a value and a value into words. The words stand in the order they
// have on the device; a byte order names where the value's bytes sit in them,
// A being the most significant byte of the value:
//   ABCD  big-endian             0x12345678 -> 0x1234 0x5678
//   CDAB  words swapped          0x12345678 -> 0x5678 0x1234
//   BADC  bytes in words swapped 0x12345678 -> 0x3412 0x7856
//   DCBA  little-endian          0x12345678 -> 0x7856 0x3412
// Longer values follow the same rule (CDAB of a 64-bit value puts its last word first).
import { parseBigInteger, parseDecimal, refuse } from '../../js/numbers.js';

export const ORDERS = [
  ['ABCD', 'ABCD big-endian'],
  ['CDAB', 'CDAB word swap'],
  ['BADC', 'BADC byte swap'],
  ['DCBA', 'DCBA little-end.'],
];

/**
 * kind: 'int' | 'float' | 'hex' | 'bin' | 'text' | 'bit'
 * words: 16-bit words per value (null: the row's own length); reg32: read as one
 * Enron/Daniel 32-bit register.
 */
export const FORMATS = {
  int16: { label: 'int16', kind: 'int', words: 1, signed: true },
  uint16: { label: 'uint16', kind: 'int', words: 1, signed: false },
  int32: { label: 'int32', kind: 'int', words: 2, signed: true },
  uint32: { label: 'uint32', kind: 'int', words: 2, signed: false },
  int64: { label: 'int64', kind: 'int', words: 4, signed: true },
  uint64: { label: 'uint64', kind: 'int', words: 4, signed: false },
  float32: { label: 'float32', kind: 'float', words: 2 },
  float64: { label: 'float64', kind: 'float', words: 4 },
  hex: { label: 'hex', kind: 'hex', words: null },
  bin: { label: 'binary', kind: 'bin', words: null },
  text: { label: 'ASCII text', kind: 'text', words: null },
  int32r: { label: 'int32 (Enron)', kind: 'int', words: 2, signed: true, reg32: true },
  uint32r: { label: 'uint32 (Enron)', kind: 'int', words: 2, signed: false, reg32: true },
  float32r: { label: 'float32 (Enron)', kind: 'float', words: 2, reg32: true },
  bit: { label: 'bit', kind: 'bit', words: 0 },
};

/** Formats offered for registers (coils and discrete inputs are always bits). */
export const REGISTER_FORMATS = Object.keys(FORMATS).filter((f) => f !== 'bit');
export const MAX_TEXT_WORDS = 60;

/** 16-bit words one value of the format takes. */
export const wordsOf = (format, length = 1) => FORMATS[format].words ?? length;

/** The value's bytes, most significant first, from the words as the device holds them. */
export function bytesFromWords(words, order) {
  const list = order === 'CDAB' || order === 'DCBA' ? [...words].reverse() : words;
  const swap = order === 'BADC' || order === 'DCBA';
  return list.flatMap((w) => (swap ? [w & 0xff, w >> 8] : [w >> 8, w & 0xff]));
}

/** The inverse of bytesFromWords. */
export function wordsFromBytes(bytes, order) {
  const swap = order === 'BADC' || order === 'DCBA';
  const words = [];
  for (let i = 0; i < bytes.length; i += 2) words.push(swap ? (bytes[i + 1] << 8) | bytes[i] : (bytes[i] << 8) | bytes[i + 1]);
  return order === 'CDAB' || order === 'DCBA' ? words.reverse() : words;
}

const view = (bytes) => new DataView(Uint8Array.from(bytes).buffer);
const hex = (n, digits) => n.toString(16).toUpperCase().padStart(digits, '0');

/** The shortest decimal text that reads back as the same single-precision float. */
function float32Text(v) {
  if (!Number.isFinite(v)) return String(v);
  for (let p = 1; p <= 9; p++) {
    const t = Number(v.toPrecision(p));
    if (Math.fround(t) === v) return String(t);
  }
  return String(v);
}

function textOf(bytes) {
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  return bytes.slice(0, end).map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : `\\x${hex(b, 2)}`)).join('');
}

/**
 * Decodes the words of one value. Returns {text, number}: text as it is shown
 * (64-bit integers exactly), number for the trend (null when there is none).
 */
export function decode(format, words, order = 'ABCD', decimals = '') {
  const f = FORMATS[format];
  if (f.kind === 'bit') return { text: words[0] ? '1' : '0', number: words[0] ? 1 : 0 };
  const bytes = bytesFromWords(words, order);
  const dv = view(bytes);
  if (f.kind === 'int') {
    let big;
    if (f.words === 1) big = BigInt(f.signed ? dv.getInt16(0) : dv.getUint16(0));
    else if (f.words === 2) big = BigInt(f.signed ? dv.getInt32(0) : dv.getUint32(0));
    else big = f.signed ? dv.getBigInt64(0) : dv.getBigUint64(0);
    return { text: big.toString(), number: Number(big) };
  }
  if (f.kind === 'float') {
    const v = f.words === 2 ? dv.getFloat32(0) : dv.getFloat64(0);
    const fixed = decimals !== '' && Number.isFinite(v);
    const text = fixed ? v.toFixed(Number(decimals)) : f.words === 2 ? float32Text(v) : String(v);
    return { text, number: Number.isFinite(v) ? v : null };
  }
  if (f.kind === 'hex') return { text: `0x${bytes.map((b) => hex(b, 2)).join('')}`, number: bytes.length <= 6 ? Number(`0x${bytes.map((b) => hex(b, 2)).join('')}`) : null };
  if (f.kind === 'bin') {
    const nibbles = (b) => { const s = b.toString(2).padStart(8, '0'); return `${s.slice(0, 4)} ${s.slice(4)}`; };
    return { text: bytes.map(nibbles).join(' '), number: null };
  }
  return { text: textOf(bytes), number: null };
}

const INT_RANGE = {
  int16: [-32768n, 32767n], uint16: [0n, 65535n],
  int32: [-2147483648n, 2147483647n], uint32: [0n, 4294967295n],
  int64: [-(2n ** 63n), 2n ** 63n - 1n], uint64: [0n, 2n ** 64n - 1n],
};
const FLOAT32_MAX = 3.4028234663852886e38;

function bytesOfText(format, text, n) {
  const f = FORMATS[format];
  const t = String(text ?? '').trim();
  if (f.kind === 'hex') {
    const digits = t.replace(/^0x/i, '').replace(/[\s_]/g, '');
    if (!/^[0-9a-f]+$/i.test(digits)) refuse(`“${t}” is not a hexadecimal number (digits 0–9 and A–F, e.g. 0x1A2B).`);
    if (digits.length > n * 2) refuse(`${t} has more than ${n * 2} hexadecimal digits; the row holds ${n} byte${n === 1 ? '' : 's'}.`);
    const padded = digits.padStart(n * 2, '0');
    return Array.from({ length: n }, (_, i) => parseInt(padded.slice(i * 2, i * 2 + 2), 16));
  }
  if (f.kind === 'bin') {
    const digits = t.replace(/^0b/i, '').replace(/[\s_]/g, '');
    if (!/^[01]+$/.test(digits)) refuse(`“${t}” is not a binary number (digits 0 and 1).`);
    if (digits.length > n * 8) refuse(`${t} has more than ${n * 8} binary digits.`);
    const padded = digits.padStart(n * 8, '0');
    return Array.from({ length: n }, (_, i) => parseInt(padded.slice(i * 8, i * 8 + 8), 2));
  }
  // Text: ASCII characters, the rest of the registers filled with zero bytes.
  const raw = String(text ?? '');
  if (/[^\x20-\x7e]/.test(raw)) refuse('The text may hold only ASCII characters (letters without accents, digits, punctuation).');
  if (raw.length > n) refuse(`The text has ${raw.length} characters; the row holds ${n}.`);
  return Array.from({ length: n }, (_, i) => (i < raw.length ? raw.charCodeAt(i) : 0));
}

/** Encodes the text typed for one value into the words the device holds; throws an
 *  Error worded for the user when the text does not fit the format. */
export function encode(format, text, order = 'ABCD', length = 1) {
  const f = FORMATS[format];
  if (f.kind === 'bit') {
    const t = String(text).trim();
    if (t !== '0' && t !== '1') refuse(`A bit is 0 or 1, not “${t}”.`);
    return [Number(t)];
  }
  const n = wordsOf(format, length) * 2;
  let bytes;
  if (f.kind === 'int') {
    const base = format.replace(/r$/, '');
    const [min, max] = INT_RANGE[base];
    const v = parseBigInteger(text, min, max, base);
    const dv = new DataView(new ArrayBuffer(n));
    if (n === 2) dv.setUint16(0, Number(BigInt.asUintN(16, v)));
    else if (n === 4) dv.setUint32(0, Number(BigInt.asUintN(32, v)));
    else dv.setBigUint64(0, BigInt.asUintN(64, v));
    bytes = [...new Uint8Array(dv.buffer)];
  } else if (f.kind === 'float') {
    const v = parseDecimal(text);
    if (n === 4 && Number.isFinite(v) && Math.abs(v) > FLOAT32_MAX) refuse(`${String(text).trim()} is too large for float32 (at most ±3.4e38).`);
    const dv = new DataView(new ArrayBuffer(n));
    if (n === 4) dv.setFloat32(0, v); else dv.setFloat64(0, v);
    bytes = [...new Uint8Array(dv.buffer)];
  } else {
    bytes = bytesOfText(format, text, n);
  }
  return wordsFromBytes(bytes, order);
}

/** One line that shows what the order does to this format, e.g.
 *  "CDAB: 0x12345678 → registers 0x5678 0x1234". */
export function orderExample(format, order) {
  const n = Math.max(1, FORMATS[format].words ?? 1);
  const sample = Array.from({ length: n * 2 }, (_, i) => [0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0][i]);
  const words = wordsFromBytes(sample, order);
  return `${order}: 0x${sample.map((b) => hex(b, 2)).join('')} → register${n === 1 ? '' : 's'} ${words.map((w) => `0x${hex(w, 4)}`).join(' ')}`;
}
