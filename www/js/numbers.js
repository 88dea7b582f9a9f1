// Numbers typed by the user: whole numbers in a range, and decimals written with a
// point or a comma (the tray speaks Polish, German and Spanish). Nothing is ever
// clamped or guessed: what does not fit is refused with a sentence saying why.

/** Throws an Error whose message is shown next to the field. */
export function refuse(message) {
  throw new Error(message);
}

/** A whole number from min to max (decimal, or hexadecimal with 0x when allowHex). */
export function parseWhole(text, min, max, what, { allowHex = false } = {}) {
  const t = String(text ?? '').trim();
  const ok = /^[+-]?\d+$/.test(t) || (allowHex && /^0x[0-9a-f]+$/i.test(t));
  const n = ok ? Number(t) : NaN;
  if (!ok || n < min || n > max) {
    const hint = t === '' ? 'is empty' : ok ? `${t} is out of range` : `“${t}” is not a whole number`;
    refuse(`${what} must be a whole number from ${min} to ${max}${allowHex ? ' (or hexadecimal, e.g. 0x1F)' : ''}; ${hint}.`);
  }
  return n;
}

/** A whole number as a BigInt from min to max; 0x hexadecimal accepted. */
export function parseBigInteger(text, min, max, what) {
  const t = String(text ?? '').trim();
  if (t === '') refuse(`Enter ${what}.`);
  let n;
  if (/^[+-]?\d+$/.test(t)) n = BigInt(t);
  else if (/^0x[0-9a-f]+$/i.test(t)) n = BigInt(t);
  else if (/^[+-]?\d*[.,]\d*$/.test(t) || /e/i.test(t)) refuse(`“${t}” is not a whole number; ${what} takes whole numbers (no decimal point or comma).`);
  else refuse(`“${t}” is not a number.`);
  if (n < min || n > max) refuse(`${t} does not fit: ${what} takes ${min} to ${max}.`);
  return n;
}

/** A decimal number: "12.5", "12,5", "-1e3", "1,5E-3", "NaN", "Inf", "-Infinity".
 *  A text with both separators, or with several commas, is refused: it may hold
 *  thousands separators or several values, and either guess could write a wrong value. */
export function parseDecimal(text) {
  const t = String(text ?? '').trim();
  if (t === '') refuse('Enter a value.');
  if (/^[+-]?(inf|infinity)$/i.test(t)) return t.startsWith('-') ? -Infinity : Infinity;
  if (/^nan$/i.test(t)) return NaN;
  if (/\s/.test(t) || /;/.test(t)) refuse(`“${t}” holds more than one value; each row takes one value.`);
  const commas = (t.match(/,/g) ?? []).length;
  if (commas > 1 || (commas === 1 && t.includes('.'))) refuse(`“${t}” has more than one decimal separator; type one number with a point or a comma, without thousands separators.`);
  const normal = t.replace(',', '.');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(normal)) refuse(`“${t}” is not a number.`);
  return Number(normal);
}

/** A whole number kept within min and max; text that is no number gives the fallback.
 *  Only for first-version register maps, whose fields were always clamped on loading. */
export function clampInt(v, min, max, fallback) {
  const n = Number(String(v).trim());
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}
