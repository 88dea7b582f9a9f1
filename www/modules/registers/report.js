// What the page exports: the CSV table and the HTML that Orvo renders as the PDF report.
// Pure functions.
import { TABLES, formatAddress } from './addresses.js';
import { FORMATS } from './formats.js';
import { rowLabel, widthOf } from './model.js';
import { CSV_HEAD } from './mapfile.js';

export function stamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

const csvCell = (v) => {
  const s = String(v ?? '');
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};

/** Registers shown for a row whose format has a length of its own. */
const lengthOf = (r) => (FORMATS[r.format].words === null ? r.length : widthOf(r));

/** One line per row: its place (the address in the chosen notation and as sent), its
 *  format and the value last read, or why it could not be read. */
export function toCsv(rows, notation) {
  const lines = [CSV_HEAD, ...rows.map((r) => [r.name, TABLES[r.table].label, formatAddress(r.table, r.addr, notation), r.addr,
    r.unit, r.format, r.format === 'bit' ? '' : r.order, lengthOf(r), r.decimals, r.trend ? 1 : 0, r.error ? '' : r.text, r.error])];
  return lines.map((l) => l.map(csvCell).join(',')).join('\r\n') + '\r\n';
}

export const escapeHtml = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));

const CELL = 'style="border:1px solid #999;padding:3px 6px"';
const tableHtml = (head, body) => `<table style="border-collapse:collapse" cellspacing="0"><tr>${head.map((h) => `<th ${CELL}>${h}</th>`).join('')}</tr>${body}</table>`;
const tr = (cells) => `<tr>${cells.map((c) => `<td ${CELL}>${c}</td>`).join('')}</tr>`;

/** The trend's statistics: per series its samples, minimum, maximum and last value. */
function trendHtml(series, data) {
  const n = data[0].length;
  if (!series.length || !n) return '';
  const fmt = (v) => (v === undefined ? '—' : String(Math.round(v * 1e6) / 1e6));
  const stats = series.map((s, i) => {
    const col = data[i + 1].filter((v) => v !== null && Number.isFinite(v));
    return tr([escapeHtml(s.label), col.length, fmt(col.length ? Math.min(...col) : undefined),
      fmt(col.length ? Math.max(...col) : undefined), fmt(col[col.length - 1])]);
  }).join('');
  const from = new Date(data[0][0] * 1000).toLocaleTimeString();
  const to = new Date(data[0][n - 1] * 1000).toLocaleTimeString();
  return `<h2>Trend ${escapeHtml(from)} – ${escapeHtml(to)}</h2>${tableHtml(['Value', 'Samples', 'Min', 'Max', 'Last'], stats)}`;
}

/** The report: when, the connection, every row's value and the trend's statistics. */
export function reportHtml({ rows, notation, series, data, when = new Date().toLocaleString(), connection = '' }) {
  const body = rows.map((r, i) => tr([escapeHtml(rowLabel(r, i)), TABLES[r.table].label, formatAddress(r.table, r.addr, notation),
    r.unit === '' ? '—' : r.unit, escapeHtml(`${FORMATS[r.format].label}${r.format === 'bit' ? '' : ` ${r.order}`}`),
    escapeHtml(r.error ? r.error : r.text || '—')])).join('');
  return `<html><head><meta charset="utf-8"><title>Orvo register report</title></head><body style="font-family:'DejaVu Sans',sans-serif;font-size:10pt">`
    + `<h1>Register report</h1><p>${escapeHtml(when)} · ${escapeHtml(connection)}</p>`
    + tableHtml(['Name', 'Table', 'Address', 'Unit', 'Format', 'Value'], body)
    + `${trendHtml(series, data)}<p style="color:#666">Made with Orvo.</p></body></html>`;
}
