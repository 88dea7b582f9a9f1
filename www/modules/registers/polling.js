// Reading every row once, or again and again at the chosen interval, with the
// counters of what became of the requests.
import { $, el, say } from '../../js/ui.js';
import { parseWhole } from '../../js/numbers.js';
import { readRows, device } from './device.js';
import { newStats, statsItems } from './stats.js';
import { renderValues } from './table.js';
import { addSample, updateTrendInfo } from './trend.js';
import { state, MSG } from './state.js';

let pollTimer = null;

export function renderStats() {
  const box = $('#poll-stats');
  box.hidden = device.stats.requests === 0 && !state.polling;
  box.replaceChildren(...statsItems(device.stats).map(([label, value]) =>
    el('div', { class: 'stat' }, el('dt', {}, label), el('dd', {}, String(value)))));
}

/** Reads every row and redraws their values; returns how many got a value. */
export async function readAll() {
  const ok = await readRows(state.rows);
  renderValues();
  renderStats();
  return ok;
}

/** The poll interval typed by the user, or an Error saying why it is refused. */
function pollInterval() {
  const input = $('#poll-interval');
  try {
    const ms = parseWhole(input.value, 250, 3600000, 'The poll interval (ms)');
    input.setAttribute('aria-invalid', 'false');
    return ms;
  } catch (e) {
    input.setAttribute('aria-invalid', 'true');
    throw e;
  }
}

async function pollOnce() {
  if (!state.polling) return;
  await readAll();
  addSample();
  if (!state.polling) return;
  try {
    pollTimer = setTimeout(pollOnce, pollInterval());
  } catch (e) {
    setPolling(false);
    say(MSG, 'error', `Polling stopped: ${e.message}`);
  }
}

export function setPolling(on) {
  if (on) {
    try {
      pollInterval();
    } catch (e) {
      say(MSG, 'error', e.message);
      $('#poll-interval').focus();
      return;
    }
    device.stats = newStats();
    say(MSG, 'info', '');
  }
  state.polling = on;
  clearTimeout(pollTimer);
  const button = $('#poll');
  button.textContent = on ? 'Stop polling' : 'Start polling';
  button.setAttribute('aria-pressed', String(on));
  button.classList.toggle('btn-primary', on);
  $('#read-all').disabled = on;
  updateTrendInfo();
  renderStats();
  if (on) pollOnce();
}
