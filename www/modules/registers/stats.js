// Counters of the requests sent while reading and polling. Pure functions.

/** What became of a request: 'good', 'busy', 'timeout', 'exception' (the device answered
 *  with a Modbus exception or a protocol error), 'notConnected' or 'other'. */
export function outcomeOf(error) {
  if (!error) return 'good';
  if (error.kind === 'busy') return 'busy';
  if (error.kind === 'reply') {
    if (/did not receive any data|time-?out|timed out/i.test(error.message)) return 'timeout';
    if (/^Protocol error!|exception/i.test(error.message)) return 'exception';
    if (/^Not connected/.test(error.message)) return 'notConnected';
  }
  return 'other';
}

export const newStats = () => ({ requests: 0, good: 0, busy: 0, timeout: 0, exception: 0, other: 0, lastMs: null, totalMs: 0 });

export function record(stats, outcome, ms) {
  stats.requests++;
  const key = outcome === 'notConnected' ? 'other' : outcome;
  stats[key]++;
  stats.lastMs = ms;
  stats.totalMs += ms;
  return stats;
}

export const meanMs = (stats) => (stats.requests ? stats.totalMs / stats.requests : null);

/** The counters as the page shows them: [[label, value], ...]. */
export function statsItems(stats) {
  const ms = (v) => (v === null ? '—' : `${Math.round(v)} ms`);
  return [
    ['Requests', stats.requests], ['Good', stats.good], ['Busy', stats.busy], ['Time-outs', stats.timeout],
    ['Exceptions', stats.exception], ['Other errors', stats.other], ['Last reply', ms(stats.lastMs)], ['Mean reply', ms(meanMs(stats))],
  ];
}
