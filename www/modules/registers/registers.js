// Registers module: one row per value of the device (coils, discrete inputs, input and
// holding registers) that can be read once, polled with a live trend, written,
// exported (CSV, PDF report) and saved or loaded as a map.
// This file only wires the page's controls to the modules that do the work.
import { $, renderFrame, refreshLinkBadge, say, busy } from '../../js/ui.js';
import { rowAfter, mapText } from './model.js';
import { toCsv, reportHtml, stamp } from './report.js';
import { renderTable } from './table.js';
import { trend, rebuildChart, addSample, clearTrend, watchChartSize, followLoggingSession } from './trend.js';
import { readAll, setPolling, renderStats } from './polling.js';
import { device } from './device.js';
import { persist, restore, exportFile, loadMap } from './files.js';
import { state, MSG } from './state.js';

renderFrame('registers');

state.changed = () => {
  persist();
  renderTable();
  rebuildChart();
};

$('#add-row').addEventListener('click', () => {
  const row = rowAfter(state.rows[state.rows.length - 1]);
  state.rows.push(row);
  state.changed();
  $(`tr[data-row="${row.id}"] input`)?.focus();
});

$('#notation').addEventListener('change', (e) => {
  state.notation = e.target.value;
  for (const row of state.rows) delete row.fieldErrors.addr;
  state.changed();
});

$('#read-all').addEventListener('click', (e) => busy(e.currentTarget, async () => {
  say(MSG, 'info', 'Reading…');
  const ok = await readAll();
  const { rows } = state;
  const busyRows = rows.filter((r) => r.note).length;
  const s = (n) => (n === 1 ? '' : 's');
  if (busyRows) say(MSG, 'warn', `The device was busy; ${busyRows} row${s(busyRows)} ${busyRows === 1 ? 'was' : 'were'} not read. Try again.`);
  else if (ok === rows.length) say(MSG, 'ok', `Read ${ok} row${s(ok)}.`);
  else say(MSG, 'error', `${rows.length - ok} of ${rows.length} rows could not be read; see the Value column.`);
  addSample();
}));

$('#poll').addEventListener('click', () => setPolling(!state.polling));
$('#clear-trend').addEventListener('click', clearTrend);
$('#export-csv').addEventListener('click', (e) => exportFile(e.currentTarget, `registers-${stamp()}.csv`, toCsv(state.rows, state.notation), 'text/csv'));
$('#export-pdf').addEventListener('click', (e) => exportFile(e.currentTarget, `registers-${stamp()}.pdf`, reportHtml({
  rows: state.rows, notation: state.notation, series: trend.series, data: trend.data, connection: $('#link-badge')?.textContent ?? '',
}), 'application/pdf'));
$('#save-map').addEventListener('click', (e) => exportFile(e.currentTarget, `register-map-${stamp()}.json`, mapText(state.rows, state.notation), 'application/json'));
$('#load-map-file').addEventListener('change', async (e) => {
  const file = e.target.files?.[0];
  const loaded = file ? await loadMap(file) : null;
  if (loaded) {
    state.rows = loaded.rows;
    if (loaded.notation === 'table' || loaded.notation === 'protocol') state.notation = loaded.notation;
    $('#notation').value = state.notation;
    device.alone.clear();
    state.changed();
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
Object.assign(state, restore());
$('#notation').value = state.notation;
renderTable();
rebuildChart();
renderStats();
followLoggingSession();
refreshLinkBadge().then((s) => {
  const id = s?.userSettings?.slaveID;
  if (id !== undefined) {
    state.storedUnit = String(id);
    renderTable();
  }
}).catch(() => {});
