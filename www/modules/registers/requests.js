// What is sent for a planned read or a row's write, and how a reply becomes row values.
// Pure functions.
import { TABLES } from './addresses.js';
import { FORMATS, decode } from './formats.js';
import { widthOf } from './model.js';

const READ = { holding: 'readHoldingRegisters', input: 'readInputRegisters', coils: 'readCoils', discrete: 'readDiscreteInputs' };

/** Can a request for this table and unit go through the functions every Orvo offers
 *  ("readRegisters", "writeRegisters": holding registers of the stored slave address)? */
export const classicReach = (table, unit) => table === 'holding' && unit === '';

export const NEEDS_NEWER_ORVO = 'This version of Orvo reads and writes only holding registers of the connected device’s own address; '
  + 'input registers, coils, discrete inputs and other unit addresses need a newer Orvo.';

const withUnit = (params, unit) => (unit === '' ? params : { ...params, unitID: unit });

/**
 * The AJAX call for one planned read: {func, params}. `tables` is true when this Orvo
 * offers the per-table functions; without them holding registers of the stored address
 * are read through "readRegisters", which takes the same parameters.
 */
export function readCall(group, tables) {
  if (group.kind === 'bits') return { func: READ[group.table], params: withUnit({ regAddr: group.start, valuesCnt: group.count }, group.unit) };
  const size = group.kind === 'reg32' ? 32 : 16;
  const params = { regAddr: group.start, valuesCnt: group.count, regType: 'uint', regSize: size, valSize: size };
  if (!tables) return { func: 'readRegisters', params };
  return { func: READ[group.table], params: withUnit(params, group.unit) };
}

/** Checks a read reply: as many values as asked, each a whole number the request can hold. */
export function checkReply(group, reply) {
  const max = group.kind === 'bits' ? 1 : group.kind === 'reg32' ? 0xffffffff : 0xffff;
  if (!Array.isArray(reply)) return 'Orvo sent no values.';
  if (reply.length !== group.count) return `Orvo sent ${reply.length} values for ${group.count} asked.`;
  if (!reply.every((v) => Number.isInteger(v) && v >= 0 && v <= max)) return 'Orvo sent values this page does not understand.';
  return '';
}

/** The decoded value of each row of a read: [{row, text, number}]. */
export function valuesOf(group, reply) {
  return group.rows.map(({ row, offset }) => {
    if (group.kind === 'bits') return { row, ...decode('bit', [reply[offset]]) };
    const words = group.kind === 'reg32'
      ? [reply[offset] >>> 16, reply[offset] & 0xffff]
      : reply.slice(offset, offset + widthOf(row));
    return { row, ...decode(row.format, words, row.order, row.decimals) };
  });
}

/**
 * The AJAX call that writes a row's words, touching no register outside the row:
 * one 16-bit register through "writeSingleRegister" (function 06), more through
 * "writeHoldingRegisters" (16), a coil through "writeCoils"; without the per-table
 * functions, "writeRegisters" with unsigned 16-bit (or 32-bit register) values.
 */
export function writeCall(row, words, tables) {
  if (TABLES[row.table].bits) return { func: 'writeCoils', params: withUnit({ regAddr: row.addr, regVals: JSON.stringify(words) }, row.unit) };
  const reg32 = FORMATS[row.format].reg32;
  const values = reg32 ? [((words[0] << 16) | words[1]) >>> 0] : words;
  const size = reg32 ? 32 : 16;
  const params = { regAddr: row.addr, valuesCnt: values.length, regType: 'uint', regSize: size, valSize: size, regVals: JSON.stringify(values) };
  if (!tables) return { func: 'writeRegisters', params };
  if (!reg32 && values.length === 1) return { func: 'writeSingleRegister', params: withUnit({ regAddr: row.addr, regVal: String(values[0]) }, row.unit) };
  return { func: 'writeHoldingRegisters', params: withUnit(params, row.unit) };
}
