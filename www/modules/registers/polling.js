// Reading every row once, or again and again at the chosen interval.
import { $ } from '../../js/ui.js';
import { clampInt } from './model.js';
import { readRows } from './device.js';
import { renderValues } from './table.js';
import { addSample, updateTrendInfo } from './trend.js';
import { state } from './state.js';

let pollTimer = null;

/** Reads every row and redraws their values; returns how many were read. */
export async function readAll() {
  const ok = await readRows(state.rows);
  renderValues();
  return ok;
}

async function pollOnce() {
  if (!state.polling) return;
  await readAll();
  addSample();
  if (state.polling) pollTimer = setTimeout(pollOnce, clampInt($('#poll-interval').value, 250, 3600000, 1000));
}

export function setPolling(on) {
  state.polling = on;
  clearTimeout(pollTimer);
  const button = $('#poll');
  button.textContent = on ? 'Stop polling' : 'Start polling';
  button.setAttribute('aria-pressed', String(on));
  button.classList.toggle('btn-primary', on);
  $('#read-all').disabled = on;
  updateTrendInfo();
  if (on) pollOnce();
}
