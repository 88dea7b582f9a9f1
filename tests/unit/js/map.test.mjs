// The register map as the page keeps, saves and reads it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newRow, rowAfter, parseWriteValues } from '../../../www/modules/registers/model.js';
import { rowsFromText, mapText, parseCsv } from '../../../www/modules/registers/mapfile.js';
import { toCsv } from '../../../www/modules/registers/report.js';

const pick = (r) => [r.type, r.regSize, r.valSize];

test('rows keep to widths the device accepts', () => {
  const cases = [
    [{ type: 'int', regSize: 16, valSize: 16 }, ['int', 16, 16]],
    [{ type: 'int', regSize: 32, valSize: 16 }, ['int', 32, 32]],
    [{ type: 'float4321', valSize: 16 }, ['float4321', 16, 32]],
    [{ type: 'long', valSize: 16 }, ['long', 16, 32]],
    [{ type: 'FLOAT4321', regSize: 8, valSize: 8 }, ['int', 16, 16]],
  ];
  for (const [props, want] of cases) assert.deepEqual(pick(newRow(props)), want, JSON.stringify(props));
  const row = newRow({ addr: '70000', count: 'x', prec: 99, trend: '1' });
  assert.deepEqual([row.addr, row.count, row.prec, row.trend], [65535, 1, 20, true]);
});

test('a new run starts right after the last one', () => {
  assert.equal(rowAfter(newRow({ addr: 10, count: 3, type: 'float1234' }), 1).addr, 16);
  assert.equal(rowAfter(newRow({ addr: 10, count: 3, type: 'int', regSize: 32 }), 1).addr, 13);
  assert.equal(rowAfter(undefined, 0).addr, 0);
});

test('write values are refused in words, never guessed', () => {
  const row = (type, write, valSize = 16) => Object.assign(newRow({ type, valSize }), { write });
  assert.deepEqual(parseWriteValues(row('int', '1e3; -5, 7')), [1000, -5, 7]);
  assert.deepEqual(parseWriteValues(row('float4321', '-0.5')), [-0.5]);
  for (const [r, message] of [
    [row('int', ''), /Enter the values/],
    [row('int', '12 abc'), /“abc” is not a number/],
    [row('int', '1.5'), /not a whole number/],
    [row('int', '65536'), /does not fit in 16 bits/],
    [row('int', '4294967296', 32), /does not fit in 32 bits/],
    [row('int', Array(201).fill('1').join(' ')), /At most 200/],
  ]) assert.throws(() => parseWriteValues(r), message);
});

test('a saved map and a CSV export load back as the same rows', () => {
  const rows = [newRow({ name: 'Volt, "L1"', addr: 5, count: 2, type: 'float1234', prec: 3, trend: true }), newRow({ name: 'b', addr: 9 })];
  rows[0].values = ['1.000', '2.000'];
  rows[1].error = 'Not connected';
  const fields = (list) => list.map((r) => [r.name, r.addr, r.count, r.type, r.regSize, r.valSize, r.prec, r.trend]);
  assert.deepEqual(fields(rowsFromText(mapText(rows))), fields(rows));
  const csv = toCsv(rows);
  assert.equal(csv.split('\r\n')[1], '"Volt, ""L1""",5,2,float1234,16,32,3,1,1.000,2.000');
  assert.equal(csv.split('\r\n')[2], 'b,9,1,int,16,16,2,0,Not connected');
  assert.deepEqual(fields(rowsFromText(`\uFEFF${csv}`)), fields(rows));
  assert.deepEqual(parseCsv('a,"x\r\ny"\n\n'), [['a', 'x\r\ny']]);
  assert.throws(() => rowsFromText('hello,world\n1,2'), /not a register map/);
  assert.throws(() => rowsFromText('{"rows": 5}'), /no register rows/);
});
