// How the pages turn logged samples into chart columns and words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chartColumns, formatBytes, formatDuration, matchRows, nameProblem } from '../../../www/js/logdata.js';

test('rows read at different moments share one time axis; a failed read is a gap, a missing time is not', () => {
  const data = chartColumns([
    { t: [1000, 3000, 5000], v: [230.1, null, 230.3] },
    { t: [1020, 3020], v: [7, 8] },
  ]);
  assert.deepEqual(data, [
    [1, 1.02, 3, 3.02, 5],
    [230.1, undefined, null, undefined, 230.3],
    [undefined, 7, undefined, 8, undefined],
  ]);
  assert.deepEqual(chartColumns([]), [[]]);
});

test('sizes, durations and names in words', () => {
  assert.deepEqual([512, 1240, 500e6, 2e9, 12345678].map(formatBytes), ['512 B', '1.24 kB', '500 MB', '2 GB', '12.3 MB']);
  assert.deepEqual([45e3, 725e3, 12e6, 200e6].map(formatDuration), ['45 s', '12 min 5 s', '3 h 20 min', '2 d 7 h']);
  assert.equal(nameProblem('Feeder 3'), '');
  assert.match(nameProblem('a\tb'), /control characters/);
  assert.match(nameProblem('  '), /name/);
});

test('a page row matches the session row that reads the same value, and nothing else', () => {
  const session = [
    { table: 'input', addr: 0, unit: '', format: 'float32', order: 'CDAB', length: 1 },
    { table: 'holding', addr: 0, unit: 3, format: 'uint16', order: 'ABCD', length: 1 },
  ];
  assert.deepEqual(matchRows(session, [
    { table: 'holding', addr: 0, unit: 3, format: 'uint16', order: 'ABCD', length: 1 },
    { table: 'input', addr: 0, unit: '', format: 'float32', order: 'ABCD', length: 1 },
    { table: 'input', addr: 0, unit: '', format: 'float32', order: 'CDAB', length: 1 },
  ]), [1, -1, 0]);
});
