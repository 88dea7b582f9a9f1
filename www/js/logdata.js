// Logging sessions as the pages show them: chart columns from Orvo's samples,
// sizes, durations and times in words, and which rows of a session match rows of
// the registers page. Pure functions, so that node's test runner can import them.

/**
 * uPlot columns from the rows of a "getLogSamples" reply: [times in seconds, one
 * column per row], aligned on every time any row has. A row's failed read is null
 * (the line breaks there); a time at which a row has no sample is undefined (the
 * line runs on past it).
 */
export function chartColumns(rows) {
  const times = [...new Set(rows.flatMap((r) => r.t))].sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const columns = rows.map((r) => {
    const column = new Array(times.length).fill(undefined);
    r.t.forEach((t, i) => { column[index.get(t)] = r.v[i]; });
    return column;
  });
  return [times.map((t) => t / 1000), ...columns];
}

/** "512 B", "3.4 kB", "12.5 MB", "1.02 GB" (powers of 1000, as disks are sold). */
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes)) return '—';
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return `${u === 0 ? v : Number(v.toPrecision(3))} ${units[u]}`;
}

/** "45 s", "12 min 5 s", "3 h 20 min", "2 d 4 h". */
export function formatDuration(ms) {
  if (!Number.isFinite(ms) || ms < 0) return '—';
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h ${m % 60} min`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

/** "2025-03-01 14:02:03" in the browser's time zone. */
export function formatTime(ms) {
  if (!Number.isFinite(ms)) return '—';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** "every 1 s", "every 250 ms". */
export const intervalText = (ms) => `every ${ms % 1000 === 0 ? `${ms / 1000} s` : `${ms} ms`}`;

/** What identifies a value: the same table, address, unit, format, byte order and length read the same thing. */
export const rowKey = (r) => [r.table, r.addr, r.unit ?? '', r.format, r.order, r.length ?? 1].join('|');

/** For each of `rows` (rows of the registers page), the index of the session's row that reads the same value, or -1. */
export function matchRows(sessionRows, rows) {
  const byKey = new Map(sessionRows.map((r, i) => [rowKey(r), i]));
  return rows.map((r) => byKey.get(rowKey(r)) ?? -1);
}

/** The session that is running, if any, from a "getLogSessions" reply. */
export const runningSession = (reply) => reply?.sessions?.find((s) => s.state === 'running') ?? null;

/** A session name may not hold control characters; returns the reason, or ''. */
export function nameProblem(name) {
  const t = String(name ?? '').trim();
  if (t === '') return 'Give the session a name.';
  if (/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/.test(t)) return 'The session name may not hold control characters (line breaks, tabs and the like).';
  if (t.length > 100) return 'The session name is longer than 100 characters.';
  return '';
}
