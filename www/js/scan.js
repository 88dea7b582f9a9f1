// The start page's scan for devices: asks a range of unit addresses for one register
// through Orvo ("startScan", "getScanStatus", "stopScan") and lists who answered.
import { ajax, describeError } from './ajax.js';
import { $, el, say, busy } from './ui.js';
import { parseWhole } from './numbers.js';

const FOLLOW_MS = 500;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let following = false;

/** What one found unit answered, in a sentence. */
export function foundText(f) {
  if (f.exception !== undefined) return `answered with exception ${f.exception}${f.text ? `: ${f.text}` : ''} (a device is there)`;
  return `answered ${f.value}`;
}

/** The scan's parameters from the form; throws an Error naming the field that is refused. */
function scanParams() {
  const fields = [
    ['#scan-first', 'firstID', 1, 247, 'The first unit address'],
    ['#scan-last', 'lastID', 1, 247, 'The last unit address'],
    ['#scan-reg', 'regAddr', 0, 65535, 'The register address'],
    ['#scan-timeout', 'timeout', 1, 60000, 'The time-out per unit (ms)'],
  ];
  const params = {};
  for (const [id, name, min, max, what] of fields) {
    const input = $(id);
    input.setAttribute('aria-invalid', 'false');
    if (name === 'timeout' && input.value.trim() === '') continue;
    try {
      params[name] = parseWhole(input.value, min, max, what);
    } catch (e) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      throw e;
    }
  }
  if (params.firstID > params.lastID) {
    $('#scan-last').setAttribute('aria-invalid', 'true');
    throw new Error('The first unit address must not be above the last one.');
  }
  return params;
}

function showStatus(s) {
  const first = Number(s.first);
  const last = Number(s.last);
  const total = Math.max(1, last - first + 1);
  const done = s.running ? Math.min(total, Math.max(0, Number(s.current) - first)) : total;
  const progress = $('#scan-progress');
  progress.hidden = false;
  progress.max = total;
  progress.value = done;
  const found = Array.isArray(s.found) ? s.found : [];
  $('#scan-state').textContent = s.running
    ? `Asking unit ${s.current} (${first}–${last})… ${found.length} found so far.`
    : `Scan of units ${first}–${last} ended: ${found.length} unit${found.length === 1 ? '' : 's'} found.`;
  $('#scan-found').replaceChildren(...found.map((f) => el('li', {},
    el('strong', {}, `Unit ${f.unitID}`), el('span', { class: 'files' }, foundText(f)))));
  $('#scan-start').disabled = Boolean(s.running);
  $('#scan-stop').disabled = !s.running;
}

/** Follows a running scan until it ends; gives up after repeated failures to reach Orvo. */
async function follow() {
  if (following) return;
  following = true;
  let failures = 0;
  try {
    for (;;) {
      let s;
      try {
        s = await ajax('getScanStatus');
        failures = 0;
      } catch (e) {
        say('#scan-msg', 'warn', describeError(e));
        if (++failures >= 10) break;
        await sleep(FOLLOW_MS);
        continue;
      }
      showStatus(s);
      if (!s.running) break;
      await sleep(FOLLOW_MS);
    }
  } finally {
    following = false;
    $('#scan-start').disabled = false;
  }
}

export function initScan() {
  $('#scan-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    let params;
    try {
      params = scanParams();
    } catch (err) {
      say('#scan-msg', 'error', err.message);
      return;
    }
    await busy($('#scan-start'), async () => {
      try {
        const reply = await ajax('startScan', params);
        say('#scan-msg', 'ok', reply.ok ?? 'Scan started.');
      } catch (err) {
        say('#scan-msg', 'error', describeError(err));
        return;
      }
      $('#scan-found').replaceChildren();
    });
    follow();
  });
  $('#scan-stop').addEventListener('click', (e) => busy(e.currentTarget, async () => {
    try {
      const reply = await ajax('stopScan');
      say('#scan-msg', 'ok', reply.ok ?? 'Scan stopped.');
    } catch (err) {
      say('#scan-msg', 'error', describeError(err));
    }
  }));
  // A scan started earlier (from another window, or before a reload) is followed from here.
  ajax('getScanStatus', {}, { allowEmpty: true }).then((s) => {
    if (s === null) {
      say('#scan-msg', 'info', 'This version of Orvo cannot scan for devices.');
      $('#scan-start').disabled = true;
    } else if (s.running || (Array.isArray(s.found) && s.found.length)) {
      showStatus(s);
      if (s.running) follow();
    }
  }).catch((err) => say('#scan-msg', 'error', describeError(err)));
}
