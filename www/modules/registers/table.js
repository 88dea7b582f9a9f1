// The register table: one row of controls per run, and its values cells.
import { describeError } from '../../js/ajax.js';
import { $, el, say, busy } from '../../js/ui.js';
import { TYPES, FLOAT, normalise, rowLabel, valueWidthLocked, parseWriteValues } from './model.js';
import { readRow, writeValues } from './device.js';
import { rebuildChart, colorOf } from './trend.js';
import { persist } from './files.js';
import { state, MSG } from './state.js';

function numberInput(row, key, min, max, cls, label) {
  return el('input', {
    type: 'number', min, max, step: 1, value: row[key], class: cls, 'aria-label': label,
    onchange: (e) => { row[key] = e.target.value; normalise(row); e.target.value = row[key]; afterEdit(row); },
  });
}

function select(row, key, options, label, disabled = false) {
  const s = el('select', {
    'aria-label': label, disabled,
    onchange: (e) => { row[key] = e.target.value; normalise(row); afterEdit(row); },
  }, options.map(([v, text]) => el('option', { value: v }, text)));
  s.value = String(row[key]);
  return s;
}

function afterEdit(row) {
  row.values = [];
  row.error = '';
  persist();
  renderTable();
  rebuildChart();
}

function valuesCell(row) {
  const td = el('td', { class: 'values', 'data-label': 'Values' });
  if (row.error) td.append(el('span', { class: 'err' }, row.error));
  else if (row.values.length) td.append(el('span', { class: row.note ? 'stale' : '' }, row.values.join(', ')));
  else td.append(el('span', { class: 'muted' }, '—'));
  if (row.note) td.append(' ', el('span', { class: 'warn' }, row.note));
  return td;
}

/** Refreshes only the values cells, so that typing and focus elsewhere in the table survive polling. */
export function renderValues() {
  for (const row of state.rows) {
    const cell = $(`tr[data-row="${row.id}"] td.values`);
    if (cell) cell.replaceWith(valuesCell(row));
  }
}

async function readOne(row, button) {
  await busy(button, async () => {
    await readRow(row);
    renderValues();
  });
}

async function writeRow(row, button) {
  const label = rowLabel(row, state.rows.indexOf(row));
  let values;
  try {
    values = parseWriteValues(row);
  } catch (e) {
    say(MSG, 'error', `${label}: ${e.message}`);
    return;
  }
  await busy(button, async () => {
    try {
      const reply = await writeValues(row, values);
      say(MSG, 'ok', `${label}: ${reply.ok ?? 'values written.'}`);
      await readRow(row);
      renderValues();
    } catch (e) {
      say(MSG, 'error', `${label}: ${describeError(e)}`);
    }
  });
}

function removeRow(row) {
  state.rows = state.rows.filter((r) => r !== row);
  persist();
  renderTable();
  rebuildChart();
}

function rowControls(row, i) {
  const label = rowLabel(row, i);
  return el('tr', { 'data-row': row.id },
    el('td', { 'data-label': 'Name' }, el('input', {
      value: row.name, class: 'c-name', maxlength: 40, 'aria-label': `Name of ${label}`, placeholder: `Run ${i + 1}`,
      onchange: (e) => { row.name = e.target.value; normalise(row); persist(); rebuildChart(); },
    })),
    el('td', { 'data-label': 'Address' }, numberInput(row, 'addr', 0, 65535, 'c-num', `Address of ${label}`)),
    el('td', { 'data-label': 'Count' }, numberInput(row, 'count', 1, 200, 'c-small', `Number of values of ${label}`)),
    el('td', { 'data-label': 'Type', class: 'c-type' }, select(row, 'type', TYPES, `Value type of ${label}`)),
    el('td', { 'data-label': 'Register bits', class: 'c-bits' }, select(row, 'regSize', [['16', '16'], ['32', '32']], `Register width of ${label}`)),
    el('td', { 'data-label': 'Value bits', class: 'c-bits' }, select(row, 'valSize', [['16', '16'], ['32', '32']], `Value width of ${label}`, valueWidthLocked(row))),
    el('td', { 'data-label': 'Decimals' }, Object.assign(numberInput(row, 'prec', 0, 20, 'c-small', `Decimals of ${label}`), { disabled: !FLOAT.has(row.type) })),
    valuesCell(row),
    el('td', { 'data-label': 'Write', class: 'c-write' }, el('input', {
      value: row.write, 'aria-label': `Values to write to ${label}`, placeholder: 'e.g. 10 20',
      oninput: (e) => { row.write = e.target.value; },
      onkeydown: (e) => { if (e.key === 'Enter') { row.write = e.target.value; writeRow(row, e.target); } },
    })),
    el('td', { 'data-label': 'Trend' }, el('label', { class: 'trend-toggle' },
      el('input', {
        type: 'checkbox', checked: row.trend, 'aria-label': `Trend ${label}`,
        onchange: (e) => { row.trend = e.target.checked; persist(); rebuildChart(); renderTable(); },
      }),
      row.trend ? el('span', { class: 'swatch', style: `background:${colorOf(state.rows, row, 0)}`, 'aria-hidden': 'true' }) : null)),
    el('td', { 'data-label': '' }, el('div', { class: 'row-actions' },
      el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Read ${label}`, onclick: (e) => readOne(row, e.currentTarget) }, 'Read'),
      el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Write ${label}`, onclick: (e) => writeRow(row, e.currentTarget) }, 'Write'),
      el('button', {
        type: 'button', class: 'btn btn-small btn-danger', 'aria-label': `Remove ${label}`, title: 'Remove',
        onclick: () => removeRow(row),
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
