// The live trend: the rows with "Trend" ticked, their samples and the uPlot chart.
import { $, el, chartStyle } from '../../js/ui.js';
import { ajax } from '../../js/ajax.js';
import { chartColumns, matchRows, runningSession } from '../../js/logdata.js';
import { formatAddress } from './addresses.js';
import { rowLabel } from './model.js';
import { state } from './state.js';

const COLORS = ['#0b6bcb', '#d9480f', '#2f9e44', '#ae3ec9', '#e8590c', '#1098ad', '#c2255c', '#5c940d', '#364fc7', '#a61e4d'];
const MAX_POINTS = 600;
// How far back the trend reaches into a running logging session, and how often it looks again.
const HISTORY_MS = 10 * 60 * 1000;
const FOLLOW_MS = 3000;

let chart = null;
export const trend = {
  series: [],     // [{rowId, label, color}]
  data: [[]],     // uPlot columns: time, then one column per series
  history: '',    // the logging session the samples came from, while they do
  following: true, // the trend follows a running logging session until polling starts or it is cleared
};

export function colorOf(rows, row) {
  const pos = rows.filter((r) => r.trend).indexOf(row);
  return COLORS[Math.max(pos, 0) % COLORS.length];
}

/** The series the rows ask for: one per row with "Trend" ticked, labelled with its address. */
export function trendSeries(rows, notation) {
  return rows.flatMap((row, i) => (row.trend ? [{
    rowId: row.id, color: colorOf(rows, row), label: `${rowLabel(row, i)} (${formatAddress(row.table, row.addr, notation)})`,
  }] : []));
}

/** The columns for the wanted series, keeping the history of those that stay. */
export function carryColumns(oldSeries, data, wanted) {
  const old = new Map(oldSeries.map((s, i) => [s.rowId, data[i + 1]]));
  return [data[0], ...wanted.map((s) => old.get(s.rowId) ?? data[0].map(() => null))];
}

const chartWidth = () => Math.max(280, $('#chart').clientWidth || 600);

export function rebuildChart() {
  const wanted = trendSeries(state.rows, state.notation);
  const same = wanted.length === trend.series.length && wanted.every((s, i) => s.rowId === trend.series[i].rowId && s.label === trend.series[i].label);
  if (!same) trend.data = carryColumns(trend.series, trend.data, wanted);
  const redraw = !same || !chart;
  trend.series = wanted;
  if (redraw) drawChart();
}

function drawChart() {
  const box = $('#chart');
  chart?.destroy();
  chart = null;
  updateTrendInfo();
  if (trend.series.length === 0) {
    box.replaceChildren(el('div', { class: 'empty' }, 'No values chosen for the trend.'));
    return;
  }
  const style = chartStyle(box);
  if (!style) return;
  const { text, grid } = style;
  chart = new globalThis.uPlot({
    width: chartWidth(),
    height: 300,
    scales: { x: { time: true } },
    axes: [{ stroke: text, grid }, { stroke: text, grid, size: 70 }],
    series: [
      { label: 'Time' },
      ...trend.series.map((s) => ({ label: s.label, stroke: s.color, width: 2, spanGaps: false, points: { show: false } })),
    ],
  }, trend.data, box);
}

export function updateTrendInfo() {
  const n = trend.data[0].length;
  const count = trend.series.length;
  const source = trend.history ? ` · from logging session “${trend.history}”` : '';
  $('#trend-info').textContent = count === 0
    ? 'Tick “Trend” on a row and start polling.'
    : `${n} sample${n === 1 ? '' : 's'} of ${count} value${count === 1 ? '' : 's'}${source}${state.polling ? ' · polling' : ''}`;
  $('#chart').dataset.samples = String(n);
}

export function addSample() {
  if (trend.series.length === 0) return;
  // From here on the page's own readings carry the trend on.
  trend.following = false;
  trend.data[0].push(Date.now() / 1000);
  trend.series.forEach((s, i) => {
    const row = state.rows.find((r) => r.id === s.rowId);
    const v = row && !row.error && !row.note ? row.number : null;
    trend.data[i + 1].push(Number.isFinite(v) ? v : null);
  });
  if (trend.data[0].length > MAX_POINTS) trend.data = trend.data.map((col) => col.slice(-MAX_POINTS));
  if (chart) chart.setData(trend.data);
  updateTrendInfo();
}

export function clearTrend() {
  trend.data = trend.data.map(() => []);
  trend.following = false;
  trend.history = '';
  drawChart();
}

/**
 * When a logging session runs in Orvo and reads some of the trend's rows (same table,
 * address, unit, format, byte order and length), the trend shows its last ten minutes
 * of them, so it does not start empty. Returns whether it did.
 */
export async function historyFromSession() {
  if (state.polling || trend.series.length === 0) return false;
  let session;
  try {
    session = runningSession(await ajax('getLogSessions', {}, { allowEmpty: true }));
  } catch {
    return false;
  }
  const rows = trend.series.map((s) => state.rows.find((r) => r.id === s.rowId) ?? {});
  const match = session ? matchRows(session.rows, rows) : [];
  const wanted = [...new Set(match.filter((i) => i >= 0))];
  if (!wanted.length) return false;
  const now = Date.now();
  let reply;
  try {
    reply = await ajax('getLogSamples', {
      session: session.id, from: Math.max(session.started, now - HISTORY_MS), to: now, points: MAX_POINTS, rows: wanted.join(','),
    });
  } catch {
    return false;
  }
  // Polling may have started, or the rows changed, while the samples came.
  if (state.polling || !trend.following || rows.some((r, i) => trend.series[i]?.rowId !== r.id)) return false;
  const byRow = new Map(reply.rows.map((r) => [r.row, r]));
  trend.data = chartColumns(match.map((i) => byRow.get(i) ?? { t: [], v: [] }));
  trend.history = session.name;
  if (chart) chart.setData(trend.data); else drawChart();
  updateTrendInfo();
  return true;
}

/** Keeps the trend on the running logging session's samples until polling starts or the trend is cleared. */
export async function followLoggingSession() {
  if (!trend.following || state.polling) return;
  await historyFromSession();
  setTimeout(followLoggingSession, FOLLOW_MS);
}

export function watchChartSize() {
  new ResizeObserver(() => chart?.setSize({ width: chartWidth(), height: 300 })).observe($('#chart'));
}
