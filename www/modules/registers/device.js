// Talking to the device: planned reads of the rows, a row's write, and the counters
// and badge that follow every request.
import { ajax, describeError } from '../../js/ajax.js';
import { showLinkOutcome } from '../../js/ui.js';
import { planReads } from './grouping.js';
import { readCall, checkReply, valuesOf, writeCall, classicReach, NEEDS_NEWER_ORVO } from './requests.js';
import { outcomeOf, newStats, record } from './stats.js';

export const device = {
  stats: newStats(),
  /** Rows whose reads failed with an exception while sharing a request: read alone from then on. */
  alone: new Set(),
};

let tables = null;

/** Does this Orvo offer the per-table functions ("readInputRegisters", "readCoils", ...)?
 *  Asked once through "getScanStatus", which answers at once and never waits for the
 *  device; an Orvo without them answers it with an empty body. */
export async function offersTables() {
  if (tables === true) return true;
  try {
    tables = (await ajax('getScanStatus', {}, { allowEmpty: true })) !== null;
  } catch {
    tables = false;
  }
  return tables;
}

/** One device request, counted and shown in the badge. Returns the reply; throws as ajax() does. */
async function counted(func, params) {
  const started = performance.now();
  let error = null;
  try {
    return await ajax(func, params);
  } catch (e) {
    error = e;
    throw e;
  } finally {
    const outcome = outcomeOf(error);
    record(device.stats, outcome, performance.now() - started);
    showLinkOutcome(outcome, error ? describeError(error) : '');
  }
}

function failRow(row, e) {
  if (e.kind === 'busy') {
    row.note = 'busy — not refreshed';
    return;
  }
  row.error = typeof e === 'string' ? e : describeError(e);
  row.note = '';
  row.number = null;
  if (e.kind === 'reply' && /^Not connected/.test(e.message)) row.error += ' — connect on the start page first.';
}

async function readGroup(group, canTables) {
  if (!canTables && !classicReach(group.table, group.unit)) {
    for (const { row } of group.rows) failRow(row, NEEDS_NEWER_ORVO);
    return true;
  }
  const { func, params } = readCall(group, canTables);
  let reply;
  try {
    reply = await counted(func, params);
  } catch (e) {
    if (outcomeOf(e) === 'exception' && group.rows.length > 1) return false;
    for (const { row } of group.rows) failRow(row, e);
    return true;
  }
  const bad = checkReply(group, reply);
  if (bad) {
    for (const { row } of group.rows) failRow(row, bad);
    return true;
  }
  for (const { row, text, number } of valuesOf(group, reply)) Object.assign(row, { text, number, error: '', note: '' });
  return true;
}

/**
 * Reads the rows in as few requests as they allow. A shared request that the device
 * refuses with an exception is read again row by row, so that one address the device
 * does not know costs only its own row. Returns how many rows got a value.
 */
export async function readRows(rows) {
  const canTables = await offersTables();
  const queue = planReads(rows, { alone: device.alone });
  const planned = new Set(queue.flatMap((g) => g.rows.map((r) => r.row)));
  for (const row of rows) if (!planned.has(row)) failRow(row, 'The value would run past the last address, 65535.');
  while (queue.length) {
    const group = queue.shift();
    if (await readGroup(group, canTables)) continue;
    for (const { row } of group.rows) device.alone.add(row.id);
    queue.unshift(...planReads(group.rows.map((r) => r.row), { alone: device.alone }));
  }
  return rows.filter((r) => !r.error && !r.note).length;
}

/** Writes a row's words; returns Orvo's acknowledgement. Throws an Error worded for the user. */
export async function writeWords(row, words) {
  const canTables = await offersTables();
  if (!canTables && !classicReach(row.table, row.unit)) throw new Error(NEEDS_NEWER_ORVO);
  const { func, params } = writeCall(row, words, canTables);
  return counted(func, params);
}
