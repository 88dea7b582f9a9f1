// Logging page: start a session from a register map, follow the sessions Orvo
// keeps (they go on without this page), chart, export and delete them.
import { ROOT, ajax, describeError, loadFile } from './ajax.js';
import { $, el, renderFrame, refreshLinkBadge, say, busy, confirmAction, chartStyle } from './ui.js';
import { parseWhole } from './numbers.js';
import { chartColumns, formatBytes, formatDuration, formatTime, intervalText, nameProblem } from './logdata.js';
import { rowsFromText } from '../modules/registers/mapfile.js';
import { mapText, rowLabel } from '../modules/registers/model.js';
import { formatAddress } from '../modules/registers/addresses.js';

renderFrame('logging');

const PAGE_MAP_KEYS = ['orvo.registers.map', 'orvo.registers.rows'];
const COLORS = ['#0b6bcb', '#d9480f', '#2f9e44', '#ae3ec9', '#e8590c', '#1098ad', '#c2255c', '#5c940d', '#364fc7', '#a61e4d'];
const MAX_CHART_ROWS = 8;
const REFRESH_MS = 2000;
const STATES = { running: 'Running', stopped: 'Stopped', failed: 'Failed', interrupted: 'Interrupted' };

const page = {
  map: null,          // {rows, notation, source} to start from
  sessions: [],
  chart: null,        // {session, rows: [index], plot, zoomed, from, to}
};

// ---- The map a session starts from ---------------------------------------------

function mapFromPage() {
  for (const key of PAGE_MAP_KEYS) {
    try {
      const text = localStorage.getItem(key);
      if (!text) continue;
      const { rows, notation } = rowsFromText(text);
      if (rows.length) return { rows, notation: notation === 'protocol' ? 'protocol' : 'table', source: 'the registers page' };
    } catch { /* a damaged entry: try the next */ }
  }
  return null;
}

function showMap() {
  const list = $('#map-rows');
  const summary = $('#map-summary');
  const map = page.map;
  if (!map) {
    summary.textContent = sourceIs('page')
      ? 'This browser holds no map of the registers page yet: set up the rows on the Registers page, or load a map file.'
      : 'Choose a map file: one saved by the Registers page (JSON), or its CSV export.';
    list.replaceChildren();
    $('#start').disabled = true;
    return;
  }
  const n = map.rows.length;
  summary.textContent = `${n} row${n === 1 ? '' : 's'} from ${map.source}:`;
  const shown = map.rows.slice(0, 12).map((row, i) => el('li', {},
    el('span', { class: 'mono' }, formatAddress(row.table, row.addr, map.notation)), ' ',
    rowLabel(row, i), row.unit === '' ? '' : ` · unit ${row.unit}`, ` · ${row.format}`));
  if (n > 12) shown.push(el('li', { class: 'muted' }, `and ${n - 12} more`));
  list.replaceChildren(...shown);
  $('#start').disabled = false;
}

const sourceIs = (value) => $('input[name="map-source"]:checked').value === value;

function chooseSource() {
  $('#file-pick').hidden = !sourceIs('file');
  page.map = sourceIs('page') ? mapFromPage() : page.fileMap ?? null;
  showMap();
}

for (const radio of document.querySelectorAll('input[name="map-source"]')) radio.addEventListener('change', chooseSource);

$('#map-file').addEventListener('change', async (e) => {
  const file = e.target.files?.[0];
  e.target.value = '';
  if (!file) return;
  $('#map-file-name').textContent = file.name;
  try {
    const { rows, notation } = rowsFromText(await loadFile(file));
    if (!rows.length) throw new Error('The file holds no register rows.');
    page.fileMap = { rows, notation: notation === 'protocol' ? 'protocol' : 'table', source: file.name };
    say('#start-msg', 'info', '');
  } catch (err) {
    page.fileMap = null;
    say('#start-msg', 'error', `Could not use ${file.name}: ${err.kind ? describeError(err) : err.message}`);
  }
  chooseSource();
});
const fileLabel = $('label[for="map-file"]');
fileLabel.tabIndex = 0;
fileLabel.setAttribute('role', 'button');
fileLabel.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $('#map-file').click(); }
});

function defaultName() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `Log ${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

$('#start-form').addEventListener('submit', (e) => {
  e.preventDefault();
  busy($('#start'), async () => {
    const field = (id, ok) => $(id).setAttribute('aria-invalid', String(!ok));
    let interval;
    try {
      interval = parseWhole($('#interval').value, 100, 86400000, 'The interval (ms)');
      field('#interval', true);
    } catch (err) {
      field('#interval', false);
      say('#start-msg', 'error', err.message);
      $('#interval').focus();
      return;
    }
    const name = $('#session-name').value.trim() || defaultName();
    const problem = nameProblem(name);
    field('#session-name', !problem);
    if (problem) {
      say('#start-msg', 'error', problem);
      $('#session-name').focus();
      return;
    }
    if (!page.map) return;
    try {
      const reply = await ajax('startLogging', { name, interval, map: mapText(page.map.rows, page.map.notation) });
      say('#start-msg', 'ok', `Logging “${name}” ${intervalText(interval)} (session ${reply.session}). It goes on when this page is closed.`);
      $('#session-name').value = '';
      await refresh();
      openChart(reply.session);
    } catch (err) {
      say('#start-msg', 'error', `Not started: ${describeError(err)}`);
    }
  });
});

// ---- Sessions ---------------------------------------------------------------------

const exportUrl = (id) => `${ROOT}ajax.html?func=exportLogCsv&session=${id}&time=${$('#export-time').value}`;

function durationOf(s) {
  const end = s.state === 'running' ? Date.now() : s.ended ?? s.lastSample ?? s.started;
  return formatDuration(end - s.started);
}

function sessionRow(s) {
  const tr = el('tr', { 'data-session': s.id });
  tr.append(
    el('td', { class: 'c-name' }, el('strong', {}, s.name), el('span', { class: 'muted' }, ` #${s.id}`),
      el('span', { class: 'status' })),
    el('td', { class: 'c-state' }, el('span', { class: 'badge' })),
    el('td', { class: 'c-started' }), el('td', { class: 'c-duration' }), el('td', { class: 'c-interval' }),
    el('td', { class: 'c-samples num' }), el('td', { class: 'c-errors num' }), el('td', { class: 'c-size num' }),
    el('td', { class: 'c-actions' }, el('div', { class: 'row-actions' },
      el('button', { type: 'button', class: 'btn btn-small', 'data-act': 'chart' }, 'Chart'),
      el('a', { class: 'btn btn-small', 'data-act': 'export', download: '' }, 'Export CSV'),
      el('button', { type: 'button', class: 'btn btn-small', 'data-act': 'stop' }, 'Stop'),
      el('button', { type: 'button', class: 'btn btn-small btn-danger', 'data-act': 'delete' }, 'Delete'))));
  return tr;
}

function fillRow(tr, s) {
  const badge = $('.badge', tr);
  badge.textContent = STATES[s.state] ?? s.state;
  badge.className = `badge ${s.state === 'running' ? 'badge-on' : s.state === 'stopped' ? 'badge-off' : 'badge-warn'}`;
  $('.status', tr).textContent = s.status;
  $('.c-started', tr).textContent = formatTime(s.started);
  $('.c-duration', tr).textContent = durationOf(s);
  $('.c-interval', tr).textContent = intervalText(s.intervalMs).replace('every ', '');
  $('.c-samples', tr).textContent = s.samples.toLocaleString('en');
  $('.c-errors', tr).textContent = s.errors.toLocaleString('en');
  $('.c-errors', tr).classList.toggle('has-errors', s.errors > 0);
  $('.c-size', tr).textContent = formatBytes(s.bytes);
  $('[data-act="export"]', tr).href = exportUrl(s.id);
  $('[data-act="stop"]', tr).hidden = s.state !== 'running';
  $('[data-act="delete"]', tr).hidden = s.state === 'running';
}

function renderSessions() {
  const body = $('#sessions');
  const newest = [...page.sessions].sort((a, b) => b.id - a.id);
  const existing = new Map([...body.children].map((tr) => [Number(tr.dataset.session), tr]));
  const rows = newest.map((s) => {
    const tr = existing.get(s.id) ?? sessionRow(s);
    fillRow(tr, s);
    return tr;
  });
  // Rows are kept (and moved only when needed), so that a focused button keeps its focus.
  rows.forEach((tr, i) => { if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] ?? null); });
  for (const [id, tr] of existing) if (!newest.some((s) => s.id === id)) tr.remove();
  $('#no-sessions').hidden = newest.length > 0;
}

function renderDatabase(db) {
  $('#db-path').textContent = db.path;
  $('#db-size').textContent = db.open ? formatBytes(db.sizeBytes) : 'not made yet (it is made when the first session starts)';
  const limits = [
    db.maxSessionBytes ? `${formatBytes(db.maxSessionBytes)} per session` : 'no limit per session',
    db.maxBytes ? `${formatBytes(db.maxBytes)} for the file` : 'no limit for the file',
    db.minFreeBytes ? `${formatBytes(db.minFreeBytes)} kept free on the disk` : null,
  ].filter(Boolean);
  $('#db-limits').textContent = limits.join(', ');
  say('#db-msg', 'warn', db.message ?? '');
}

let refreshTimer = null;
async function refresh() {
  clearTimeout(refreshTimer);
  try {
    const reply = await ajax('getLogSessions');
    page.sessions = reply.sessions ?? [];
    renderDatabase(reply.database ?? {});
    renderSessions();
    say('#list-msg', 'info', '');
    if (page.chart) await followChart();
  } catch (err) {
    say('#list-msg', 'error', `The sessions could not be listed: ${describeError(err)}`);
  }
  refreshTimer = setTimeout(refresh, REFRESH_MS);
}

$('#export-time').addEventListener('change', renderSessions);

$('#sessions').addEventListener('click', async (e) => {
  const button = e.target.closest('[data-act]');
  if (!button) return;
  const id = Number(button.closest('tr').dataset.session);
  const s = page.sessions.find((x) => x.id === id);
  if (!s) return;
  const act = button.dataset.act;
  if (act === 'export') return; // the link downloads the file itself
  if (act === 'chart') { openChart(id); return; }
  if (act === 'stop') {
    await busy(button, async () => {
      try {
        const reply = await ajax('stopLogging', { session: id });
        say('#list-msg', 'ok', `Session “${s.name}” stopped after ${reply.samples?.toLocaleString('en') ?? 'its'} samples.`);
      } catch (err) {
        say('#list-msg', 'error', `“${s.name}” could not be stopped: ${describeError(err)}`);
      }
      await refresh();
    });
    return;
  }
  if (act === 'delete') {
    const sure = await confirmAction('Delete this session?',
      `“${s.name}” and its ${s.samples.toLocaleString('en')} samples will be deleted from the log database. This cannot be undone.`, 'Delete');
    if (!sure) return;
    await busy(button, async () => {
      try {
        await ajax('deleteLogSession', { session: id });
        say('#list-msg', 'ok', `Session “${s.name}” deleted.`);
        if (page.chart?.session === id) closeChart();
      } catch (err) {
        say('#list-msg', 'error', `“${s.name}” could not be deleted: ${describeError(err)}`);
      }
      await refresh();
    });
  }
});

// ---- Chart ------------------------------------------------------------------------

const sessionOf = (id) => page.sessions.find((s) => s.id === id);

function openChart(id) {
  const s = sessionOf(id);
  if (!s) return;
  page.chart?.plot?.destroy();
  page.chart = { session: id, rows: s.rows.slice(0, Math.min(4, MAX_CHART_ROWS)).map((_, i) => i), plot: null, zoomed: false, from: null, to: null };
  $('#chart-card').hidden = false;
  $('#chart-title').textContent = `Chart · ${s.name}`;
  renderRowChoice(s);
  loadChart();
  $('#chart-card').scrollIntoView({ block: 'nearest' });
}

function closeChart() {
  page.chart?.plot?.destroy();
  page.chart = null;
  $('#chart-card').hidden = true;
}

function renderRowChoice(s) {
  const chosen = new Set(page.chart.rows);
  $('#chart-rows').replaceChildren(...s.rows.map((row, i) => el('label', { class: 'row-choice' },
    el('input', { type: 'checkbox', value: i, checked: chosen.has(i) }),
    el('span', { class: 'swatch', style: `background:${COLORS[i % COLORS.length]}` }), row.label)));
}

$('#chart-rows').addEventListener('change', (e) => {
  if (!page.chart) return;
  const picked = [...document.querySelectorAll('#chart-rows input:checked')].map((i) => Number(i.value));
  if (picked.length > MAX_CHART_ROWS) {
    e.target.checked = false;
    say('#list-msg', 'warn', `At most ${MAX_CHART_ROWS} rows fit on the chart at once.`);
    return;
  }
  page.chart.rows = picked;
  page.chart.plot?.destroy();
  page.chart.plot = null;
  loadChart();
});

$('#whole-session').addEventListener('click', () => {
  if (!page.chart) return;
  page.chart.zoomed = false;
  page.chart.from = null;
  page.chart.to = null;
  loadChart();
});

const chartWidth = () => Math.max(300, $('#log-chart').clientWidth || 900);

async function fetchSamples(chart) {
  const params = { session: chart.session, points: 1000, rows: chart.rows.join(',') };
  if (chart.from !== null) Object.assign(params, { from: Math.floor(chart.from), to: Math.ceil(chart.to) });
  return ajax('getLogSamples', params);
}

async function loadChart() {
  const chart = page.chart;
  if (!chart) return;
  const s = sessionOf(chart.session);
  const box = $('#log-chart');
  if (chart.rows.length === 0) {
    chart.plot?.destroy();
    chart.plot = null;
    box.replaceChildren(el('div', { class: 'empty' }, 'Choose rows to chart.'));
    $('#chart-info').textContent = '';
    return;
  }
  let reply;
  try {
    reply = await fetchSamples(chart);
  } catch (err) {
    box.replaceChildren(el('div', { class: 'empty' }, `The samples could not be read: ${describeError(err)}`));
    return;
  }
  if (page.chart !== chart) return;
  const data = chartColumns(reply.rows);
  showRowErrors(reply.rows);
  const total = reply.rows.reduce((n, r) => n + r.samples, 0);
  const thinned = reply.rows.some((r) => r.downsampled);
  $('#chart-info').textContent = `${total.toLocaleString('en')} samples${chart.zoomed ? ' in the chosen range' : ''}`
    + `${thinned ? ` · at most ${reply.points} points per row, lowest and highest kept` : ''}`;
  box.dataset.samples = String(total);
  if (chart.plot) {
    chart.plot.setData(data, !chart.zoomed);
    return;
  }
  const style = chartStyle(box);
  if (!style) return;
  const { text, grid } = style;
  // One scale and axis per row, so 230 V beside 2300 W is readable; axes alternate sides.
  const rowScales = chart.rows.map((i) => `r${i}`);
  chart.plot = new globalThis.uPlot({
    width: chartWidth(),
    height: 340,
    scales: { x: { time: true }, ...Object.fromEntries(rowScales.map((k) => [k, { auto: true }])) },
    axes: [
      { stroke: text, grid },
      ...chart.rows.map((i, k) => ({
        scale: rowScales[k], side: k % 2 === 0 ? 3 : 1, stroke: COLORS[i % COLORS.length], grid: k === 0 ? grid : { show: false }, size: 64,
      })),
    ],
    series: [
      { label: 'Time', value: (u, v) => (v === null || v === undefined ? '—' : formatTime(v * 1000)) },
      ...chart.rows.map((i, k) => ({
        label: s.rows[i].label, scale: rowScales[k], stroke: COLORS[i % COLORS.length], width: 1.5, spanGaps: false, points: { show: false },
      })),
    ],
    hooks: {
      setSelect: [(u) => {
        if (u.select.width < 3) return;
        chart.from = u.posToVal(u.select.left, 'x') * 1000;
        chart.to = u.posToVal(u.select.left + u.select.width, 'x') * 1000;
        chart.zoomed = true;
        u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
        loadChart().then(() => u.setScale('x', { min: chart.from / 1000, max: chart.to / 1000 }));
      }],
    },
    cursor: { drag: { x: true, y: false, setScale: false } },
  }, data, box);
}

function showRowErrors(rows) {
  const s = sessionOf(page.chart?.session);
  const items = rows.filter((r) => r.errors > 0).map((r) => el('li', {},
    el('strong', {}, r.label), `: ${r.errors.toLocaleString('en')} failed read${r.errors === 1 ? '' : 's'} of ${r.samples.toLocaleString('en')}`,
    r.lastError ? ` · last at ${formatTime(r.lastErrorAt)}: ${r.lastError}` : ''));
  if (s && items.length === 0 && rows.length) items.push(el('li', { class: 'muted' }, 'No failed reads in this range.'));
  $('#row-errors').replaceChildren(...items);
}

// A running session's chart follows it while it shows the whole session.
async function followChart() {
  const chart = page.chart;
  if (!chart) return;
  if (!sessionOf(chart.session)) { closeChart(); return; }
  if (sessionOf(chart.session).state === 'running' && !chart.zoomed) await loadChart();
}

new ResizeObserver(() => page.chart?.plot?.setSize({ width: chartWidth(), height: 340 })).observe($('#log-chart'));

// ---- Start ------------------------------------------------------------------------

$('#session-name').placeholder = defaultName();
chooseSource();
refresh();
refreshLinkBadge().catch(() => {});
