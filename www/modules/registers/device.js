// Talking to the device: reading rows and writing the values typed into them.
import { ajax, ajaxWithText, describeError } from '../../js/ajax.js';
import { readParams, valueTexts } from './model.js';

/** Reads one row into row.values; a failure goes to row.error, a busy device to row.note.
 *  Returns true when the values were read. */
export async function readRow(row) {
  try {
    const { reply, text } = await ajaxWithText('readRegisters', readParams(row));
    if (!Array.isArray(reply)) throw new Error('The device sent no values.');
    row.values = valueTexts(text).map((v) => (v === 'null' ? 'NaN' : v));
    row.error = '';
    row.note = '';
    return true;
  } catch (e) {
    if (e.kind === 'busy') {
      row.note = '(busy — not refreshed)';
    } else {
      row.error = describeError(e);
      row.note = '';
      if (e.kind === 'reply' && /Not connected/i.test(e.message)) row.error += ' — connect on the start page first.';
    }
    return false;
  }
}

/** Reads the rows one after the other; returns how many were read. */
export async function readRows(rows) {
  let ok = 0;
  for (const row of [...rows]) if (await readRow(row)) ok++;
  return ok;
}

/** Writes numbers to consecutive registers from the row's address; returns Orvo's reply. */
export function writeValues(row, values) {
  return ajax('writeRegisters', {
    regAddr: row.addr, valuesCnt: values.length, regType: row.type, regSize: row.regSize, valSize: row.valSize,
    regVals: JSON.stringify(values),
  });
}
