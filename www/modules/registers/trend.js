// The live trend: which row values it shows, their samples and the uPlot chart.
import { $, el } from '../../js/ui.js';
import { rowLabel } from './model.js';
import { state } from './state.js';

const COLORS = ['#0b6bcb', '#d9480f', '#2f9e44', '#ae3ec9', '#e8590c', '#1098ad', '#c2255c', '#5c940d', '#364fc7', '#a61e4d'];
const MAX_POINTS = 600;
const MAX_SERIES_PER_ROW = 8;

let chart = null;
export const trend = {
  series: [],     // [{rowId, index, label, color}]
  data: [[]],     // uPlot columns: time, then one column per series
};

export function colorOf(rows, row, index) {
  const pos = rows.filter((r) => r.trend).indexOf(row);
  return COLORS[(Math.max(pos, 0) * 3 + index) % COLORS.length];
}

/** The series the rows ask for: up to eight values of each row with "Trend" ticked. */
export function trendSeries(rows) {
  const out = [];
  rows.forEach((row, i) => {
    if (!row.trend) return;
    const n = Math.min(row.count, MAX_SERIES_PER_ROW);
    for (let k = 0; k < n; k++) {
      out.push({
        rowId: row.id, index: k, color: colorOf(rows, row, k),
        label: row.count > 1 ? `${rowLabel(row, i)} [${row.addr}+${k}]` : rowLabel(row, i),
      });
    }
  });
  return out;
}

/** The columns for the wanted series, keeping the history of those that stay. */
export function carryColumns(oldSeries, data, wanted) {
  const old = new Map(oldSeries.map((s, i) => [`${s.rowId}:${s.index}`, data[i + 1]]));
  return [data[0], ...wanted.map((s) => old.get(`${s.rowId}:${s.index}`) ?? data[0].map(() => null))];
}

const chartWidth = () => Math.max(280, $('#chart').clientWidth || 600);

export function rebuildChart() {
  const wanted = trendSeries(state.rows);
  const same = wanted.length === trend.series.length && wanted.every((s, i) => s.rowId === trend.series[i].rowId && s.index === trend.series[i].index);
  if (!same) trend.data = carryColumns(trend.series, trend.data, wanted);
  trend.series = wanted;
  drawChart();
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
  if (typeof globalThis.uPlot !== 'function') {
    box.replaceChildren(el('div', { class: 'empty' }, 'The chart library is missing from this installation.'));
    return;
  }
  box.replaceChildren();
  const text = getComputedStyle(document.body).color;
  const grid = { stroke: 'rgba(128,128,128,.15)' };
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
  $('#trend-info').textContent = count === 0
    ? 'Tick “Trend” on a row and start polling.'
    : `${n} sample${n === 1 ? '' : 's'} of ${count} value${count === 1 ? '' : 's'}${state.polling ? ' · polling' : ''}`;
  $('#chart').dataset.samples = String(n);
}

export function addSample() {
  if (trend.series.length === 0) return;
  trend.data[0].push(Date.now() / 1000);
  trend.series.forEach((s, i) => {
    const row = state.rows.find((r) => r.id === s.rowId);
    const v = row && !row.error && !row.note ? Number(row.values[s.index]) : NaN;
    trend.data[i + 1].push(Number.isFinite(v) ? v : null);
  });
  if (trend.data[0].length > MAX_POINTS) trend.data = trend.data.map((col) => col.slice(-MAX_POINTS));
  if (chart) chart.setData(trend.data);
  updateTrendInfo();
}

export function clearTrend() {
  trend.data = trend.data.map(() => []);
  drawChart();
}

export function watchChartSize() {
  new ResizeObserver(() => chart?.setSize({ width: chartWidth(), height: 300 })).observe($('#chart'));
}
