// The register table: one row per value with its address, table, unit, format and
// byte order, the value last read, and the ways to write it.
import { describeError } from '../../js/ajax.js';
import { $, el, say, busy } from '../../js/ui.js';
import { TABLES, TABLE_IDS, formatAddress, parseAddress } from './addresses.js';
import { FORMATS, ORDERS, MAX_TEXT_WORDS, encode, orderExample } from './formats.js';
import { checkFields, mapOf, rowLabel, hasLength, isFloat } from './model.js';
import { parseWhole } from '../../js/numbers.js';
import { textField, selectField, fieldError } from './controls.js';
import { readRows, writeWords } from './device.js';
import { colorOf } from './trend.js';
import { state, MSG } from './state.js';

const FORMAT_OPTIONS = [
  { group: '16-bit registers', options: ['int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'float32', 'float64', 'hex', 'bin', 'text'].map((f) => [f, FORMATS[f].label]) },
  { group: '32-bit registers (Enron/Daniel)', options: ['int32r', 'uint32r', 'float32r'].map((f) => [f, FORMATS[f].label]) },
];

/** Changes a row's map fields; throws when the result is not a valid row. */
function change(row, fields) {
  const next = { ...mapOf(row), ...fields };
  if (!TABLES[next.table].bits && next.format === 'bit') next.format = 'uint16';
  Object.assign(row, checkFields(next), { text: '', number: null, error: '', note: '' });
}

/** Applies a choice that cannot be refused field by field (a select): a refusal goes to the message line. */
function choose(row, fields, label) {
  try {
    change(row, fields);
  } catch (e) {
    say(MSG, 'error', `${label}: ${e.message}`);
  }
  state.changed();
}

function addressField(row, label) {
  return textField(row, 'addr', {
    value: formatAddress(row.table, row.addr, state.notation), label: `Address of ${label}`, cls: 'c-addr', inputmode: 'numeric',
    accept: (text) => {
      const { table, addr } = parseAddress(text, state.notation);
      change(row, { addr, table: table ?? row.table });
    },
    after: state.changed,
  });
}

function unitField(row, label) {
  return textField(row, 'unit', {
    value: row.unit, label: `Unit address of ${label}`, cls: 'c-unit', inputmode: 'numeric', placeholder: state.storedUnit ?? '', title: 'Empty: the address stored with the connection',
    accept: (text) => change(row, { unit: text.trim() === '' ? '' : parseWhole(text, 0, 247, 'The unit address') }),
    after: state.changed,
  });
}

function formatCell(row, label) {
  const bits = TABLES[row.table].bits;
  const cell = el('td', { 'data-label': 'Format', class: 'c-format' },
    selectField(row.format, bits ? [['bit', 'bit']] : FORMAT_OPTIONS, { label: `Format of ${label}`, disabled: bits, accept: (format) => choose(row, { format }, label) }));
  if (hasLength(row.format)) {
    cell.append(el('label', { class: 'sub' }, 'Registers ', ...textField(row, 'length', {
      value: row.length, label: `Registers of ${label}`, cls: 'c-small', inputmode: 'numeric',
      accept: (text) => change(row, { length: parseWhole(text, 1, MAX_TEXT_WORDS, 'The number of registers') }),
      after: state.changed,
    })));
  }
  if (isFloat(row.format)) {
    cell.append(el('label', { class: 'sub' }, 'Decimals ', ...textField(row, 'decimals', {
      value: row.decimals, label: `Decimals of ${label}`, cls: 'c-small', inputmode: 'numeric', placeholder: 'auto',
      accept: (text) => change(row, { decimals: text.trim() === '' ? '' : parseWhole(text, 0, 20, 'The decimals') }),
      after: state.changed,
    })));
  }
  return cell;
}

function orderCell(row, label) {
  if (TABLES[row.table].bits) return el('td', { 'data-label': 'Byte order' }, el('span', { class: 'muted' }, '—'));
  const single = (FORMATS[row.format].words ?? row.length) === 1;
  return el('td', { 'data-label': 'Byte order', class: 'c-order' },
    selectField(row.order, ORDERS, { label: `Byte order of ${label}`, accept: (order) => choose(row, { order }, label) }),
    el('span', { class: 'example' }, single ? orderExample(row.format, row.order).replace(/^(\w+):/, '$1 on one register:') : orderExample(row.format, row.order)));
}

function valueCell(row) {
  const td = el('td', { class: 'values', 'data-label': 'Value', 'aria-live': 'off' });
  if (row.error) td.append(el('span', { class: 'err' }, row.error));
  else if (row.text !== '') td.append(el('span', { class: row.note ? 'stale' : '' }, row.text));
  else td.append(el('span', { class: 'muted' }, '—'));
  if (row.note) td.append(' ', el('span', { class: 'warn' }, `(${row.note})`));
  return td;
}

/** Refreshes only the value cells, so that typing and focus elsewhere in the table survive polling. */
export function renderValues() {
  for (const row of state.rows) {
    const tr = $(`tr[data-row="${row.id}"]`);
    tr?.querySelector('td.values')?.replaceWith(valueCell(row));
    if (TABLES[row.table].bits && TABLES[row.table].writable) tr?.querySelector('td.c-write')?.replaceWith(writeCell(row, rowLabel(row, state.rows.indexOf(row))));
  }
}

async function readOne(row, button) {
  await busy(button, async () => {
    await readRows([row]);
    renderValues();
  });
}

async function sendWords(row, words, label) {
  try {
    const reply = await writeWords(row, words);
    say(MSG, 'ok', `${label} (${formatAddress(row.table, row.addr, state.notation)}): ${reply?.ok ?? 'written.'}`);
    await readRows([row]);
  } catch (e) {
    say(MSG, 'error', `${label} (${formatAddress(row.table, row.addr, state.notation)}): ${describeError(e)}`);
  }
  renderValues();
}

async function writeTyped(row, button, label) {
  const hadError = Boolean(row.fieldErrors.write);
  let words;
  try {
    words = encode(row.format, row.write, row.order, row.length);
  } catch (e) {
    fieldError(row, 'write', row.write, e.message);
    state.changed();
    return;
  }
  fieldError(row, 'write');
  if (hadError) state.changed();
  await busy(button, () => sendWords(row, words, label));
}

function writeCell(row, label) {
  const td = el('td', { 'data-label': 'Write', class: 'c-write' });
  const table = TABLES[row.table];
  if (!table.writable) {
    td.append(el('span', { class: 'muted' }, 'read-only'));
    return td;
  }
  if (table.bits) {
    const on = row.number === 1 && !row.error;
    const known = row.text !== '' && !row.error;
    td.append(el('button', {
      type: 'button', class: 'btn btn-small', 'aria-pressed': known ? String(on) : null, 'aria-label': `Switch ${label}`,
      onclick: (e) => busy(e.currentTarget, () => sendWords(row, [on ? 0 : 1], label)),
    }, on ? 'Turn off' : 'Turn on'));
    return td;
  }
  const [input, note] = textField(row, 'write', {
    value: row.write, label: `Value to write to ${label}`, cls: 'c-writein', placeholder: FORMATS[row.format].kind === 'text' ? 'text' : 'e.g. 12,5',
    onkeydown: (e) => { if (e.key === 'Enter') { row.write = e.target.value; writeTyped(row, e.target, label); } },
  });
  input.addEventListener('input', (e) => { row.write = e.target.value; });
  td.append(input, el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Write ${label}`, onclick: (e) => writeTyped(row, e.currentTarget, label) }, 'Write'), note ?? '');
  return td;
}

function rowControls(row, i) {
  const label = rowLabel(row, i);
  const tableOptions = TABLE_IDS.map((t) => [t, TABLES[t].label]);
  return el('tr', { 'data-row': row.id },
    el('td', { 'data-label': 'Name' }, el('input', {
      value: row.name, class: 'c-name', maxlength: 40, 'aria-label': `Name of ${label}`, placeholder: `Row ${i + 1}`,
      onchange: (e) => { row.name = e.target.value.slice(0, 40); state.changed(); },
    })),
    el('td', { 'data-label': 'Table', class: 'c-table' }, selectField(row.table, tableOptions, { label: `Table of ${label}`, accept: (table) => choose(row, { table }, label) })),
    el('td', { 'data-label': 'Address' }, ...addressField(row, label)),
    el('td', { 'data-label': 'Unit' }, ...unitField(row, label)),
    formatCell(row, label),
    orderCell(row, label),
    valueCell(row),
    writeCell(row, label),
    el('td', { 'data-label': 'Trend' }, el('label', { class: 'trend-toggle' },
      el('input', { type: 'checkbox', checked: row.trend, 'aria-label': `Trend ${label}`, onchange: (e) => { row.trend = e.target.checked; state.changed(); } }),
      row.trend ? el('span', { class: 'swatch', style: `background:${colorOf(state.rows, row)}`, 'aria-hidden': 'true' }) : null)),
    el('td', { 'data-label': '' }, el('div', { class: 'row-actions' },
      el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Read ${label}`, onclick: (e) => readOne(row, e.currentTarget) }, 'Read'),
      el('button', {
        type: 'button', class: 'btn btn-small btn-danger', 'aria-label': `Remove ${label}`, title: 'Remove',
        onclick: () => { state.rows = state.rows.filter((r) => r !== row); state.changed(); },
      }, '✕'))));
}

export function renderTable() {
  // Redrawing replaces the controls: keep keyboard users on the control they were on.
  const active = document.activeElement;
  const activeLabel = active?.closest?.('#reg-rows') ? active.getAttribute('aria-label') : null;
  const body = $('#reg-rows');
  body.replaceChildren(...state.rows.map(rowControls));
  if (activeLabel && !document.body.contains(active)) body.querySelector(`[aria-label="${CSS.escape(activeLabel)}"]`)?.focus();
}
