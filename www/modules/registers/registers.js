// Registers module: a table of register runs that can be read once, polled with a
// live trend, written, exported (CSV, PDF report) and saved or loaded as a map.
// This file only wires the page's controls to the modules that do the work.
import { $, renderFrame, refreshLinkBadge, say, busy } from '../../js/ui.js';
import { rowAfter } from './model.js';
import { mapText } from './mapfile.js';
import { toCsv, reportHtml, stamp } from './report.js';
import { renderTable } from './table.js';
import { trend, rebuildChart, addSample, clearTrend, watchChartSize } from './trend.js';
import { readAll, setPolling } from './polling.js';
import { persist, restore, exportFile, loadMap } from './files.js';
import { state, MSG } from './state.js';

renderFrame('registers');

$('#add-row').addEventListener('click', () => {
  const row = rowAfter(state.rows[state.rows.length - 1], state.rows.length);
  state.rows.push(row);
  persist();
  renderTable();
  $(`tr[data-row="${row.id}"] input`)?.focus();
});

$('#read-all').addEventListener('click', (e) => busy(e.currentTarget, async () => {
  say(MSG, 'info', 'Reading…');
  const ok = await readAll();
  const { rows } = state;
  const busyRows = rows.filter((r) => r.note).length;
  if (busyRows) say(MSG, 'warn', `The device was busy; ${busyRows} run${busyRows === 1 ? ' was' : 's were'} not read. Try again.`);
  else if (ok === rows.length) say(MSG, 'ok', `Read ${ok} run${ok === 1 ? '' : 's'}.`);
  else say(MSG, 'error', `${rows.length - ok} of ${rows.length} runs could not be read; see the Values column.`);
  addSample();
}));

$('#poll').addEventListener('click', () => setPolling(!state.polling));
$('#clear-trend').addEventListener('click', clearTrend);
$('#export-csv').addEventListener('click', (e) => exportFile(e.currentTarget, `registers-${stamp()}.csv`, toCsv(state.rows), 'text/csv'));
$('#export-pdf').addEventListener('click', (e) => exportFile(e.currentTarget, `registers-${stamp()}.pdf`,
  reportHtml({ rows: state.rows, series: trend.series, data: trend.data, connection: $('#link-badge')?.textContent ?? '' }), 'application/pdf'));
$('#save-map').addEventListener('click', (e) => exportFile(e.currentTarget, `register-map-${stamp()}.json`, mapText(state.rows), 'application/json'));
$('#load-map-file').addEventListener('change', async (e) => {
  const file = e.target.files?.[0];
  const loaded = file ? await loadMap(file) : null;
  if (loaded) {
    state.rows = loaded;
    persist();
    renderTable();
    rebuildChart();
  }
  e.target.value = '';
});
const loadLabel = $('label[for="load-map-file"]');
loadLabel.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $('#load-map-file').click(); }
});
loadLabel.tabIndex = 0;
loadLabel.setAttribute('role', 'button');

watchChartSize();
state.rows = restore();
renderTable();
rebuildChart();
refreshLinkBadge().catch(() => {});
