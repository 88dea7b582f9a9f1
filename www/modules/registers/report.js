// What the page exports: the CSV table and the HTML that Orvo renders as the PDF report.
// Pure functions.
import { rowLabel } from './model.js';

export function stamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

const csvCell = (v) => {
  const s = String(v ?? '');
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};

export function toCsv(list) {
  const width = Math.max(0, ...list.map((r) => r.values.length));
  const head = ['Name', 'Address', 'Count', 'Type', 'Register bits', 'Value bits', 'Decimals', 'Trend',
    ...Array.from({ length: width }, (_, i) => `Value ${i + 1}`)];
  const lines = [head, ...list.map((r) => [r.name, r.addr, r.count, r.type, r.regSize, r.valSize, r.prec, r.trend ? 1 : 0,
    ...(r.error ? [r.error] : r.values)])];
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

/** The report: when, the connection, every row's values and the trend's statistics. */
export function reportHtml({ rows, series, data, when = new Date().toLocaleString(), connection = '' }) {
  const body = rows.map((r, i) => tr([escapeHtml(rowLabel(r, i)), r.addr, r.count, r.type, r.regSize, r.valSize,
    escapeHtml(r.error ? r.error : r.values.join(', ') || '—')])).join('');
  return `<html><head><meta charset="utf-8"><title>Orvo register report</title></head><body style="font-family:'DejaVu Sans',sans-serif;font-size:10pt">`
    + `<h1>Register report</h1><p>${escapeHtml(when)} · ${escapeHtml(connection)}</p>`
    + tableHtml(['Name', 'Address', 'Count', 'Type', 'Reg.', 'Value', 'Values'], body)
    + `${trendHtml(series, data)}<p style="color:#666">Made with Orvo.</p></body></html>`;
}
