// The register map as the page keeps, saves and reads it back, first-version maps included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newRow, rowAfter, mapText, mapOf } from '../../../www/modules/registers/model.js';
import { rowsFromText, parseCsv } from '../../../www/modules/registers/mapfile.js';
import { toCsv } from '../../../www/modules/registers/report.js';
import { planReads } from '../../../www/modules/registers/grouping.js';
import { readCall, valuesOf } from '../../../www/modules/registers/requests.js';

const brief = (r) => `${r.name}|${r.table} ${r.addr} ${r.format} ${r.order} ${r.decimals}${r.trend ? ' trend' : ''}`;

test('a first-version map becomes one row per value over the same registers', () => {
  const v1 = JSON.stringify({ orvoRegisterMap: 1, rows: [
    { name: 'Voltage', addr: 0, count: 3, type: 'int', trend: true },
    { name: 'E', addr: 10, count: 2, type: 'float1234', prec: 3 },
    { name: 'pi', addr: 20, count: 1, type: 'float4321', valSize: 16 },
    { name: 'n', addr: 30, count: 1, type: 'long' },
    { name: 'u', addr: 40, count: 1, type: 'uint', valSize: 32 },
    { name: 'e32', addr: 5000, count: 2, type: 'float4321', regSize: 32 },
    { name: 'x', addr: 70000, count: 999, type: 'nonsense', prec: -4 },
  ] });
  const { rows } = rowsFromText(v1);
  assert.deepEqual(rows.slice(0, 11).map(brief), [
    'Voltage [1]|holding 0 int16 ABCD  trend', 'Voltage [2]|holding 1 int16 ABCD  trend', 'Voltage [3]|holding 2 int16 ABCD  trend',
    'E [1]|holding 10 float32 CDAB 3', 'E [2]|holding 12 float32 CDAB 3',
    'pi|holding 20 float32 ABCD ', 'n|holding 30 uint32 ABCD ', 'u|holding 40 uint32 CDAB ',
    'e32 [1]|holding 5000 float32r ABCD 2', 'e32 [2]|holding 5001 float32r ABCD 2',
    'x [1]|holding 65535 int16 ABCD ',
  ]);
  // Clamped as first-version maps always were: the last row stops at the last address.
  assert.equal(rows.length, 11);
  // Read as the engine read them: the old "int" 32-bit value had its low word first.
  const [group] = planReads([rowsFromText(JSON.stringify([{ addr: 0, type: 'int', valSize: 32 }])).rows[0]]);
  assert.deepEqual(readCall(group, true).params, { regAddr: 0, valuesCnt: 2, regType: 'uint', regSize: 16, valSize: 16 });
  assert.equal(valuesOf(group, [0x0000, 0x0001])[0].text, '65536');
});

test('a saved map and a CSV export load back as the same rows', () => {
  const rows = [
    newRow({ name: 'Volt, "L1"', table: 'input', addr: 5, unit: 7, format: 'float64', order: 'DCBA', decimals: 2, trend: true }),
    newRow({ name: 'Tag', table: 'holding', addr: 65534, format: 'text', length: 2 }),
    newRow({ name: 'Relay', table: 'coils', addr: 12 }),
  ];
  rows[0].text = '230.50';
  rows[2].error = 'Not connected';
  const saved = rowsFromText(mapText(rows, 'protocol'));
  assert.equal(saved.notation, 'protocol');
  assert.deepEqual(saved.rows.map(mapOf), rows.map(mapOf));
  const csv = toCsv(rows, 'table');
  assert.deepEqual(parseCsv(csv).slice(1), [
    ['Volt, "L1"', 'Input registers', '30006', '5', '7', 'float64', 'DCBA', '4', '2', '1', '230.50', ''],
    ['Tag', 'Holding registers', '465535', '65534', '', 'text', 'ABCD', '2', '', '0', '', ''],
    ['Relay', 'Coils', '00013', '12', '', 'bit', '', '1', '', '0', '', 'Not connected'],
  ]);
  assert.deepEqual(rowsFromText(`\uFEFF${csv}`).rows.map(mapOf), rows.map(mapOf));
  // A first-version CSV export still loads.
  assert.deepEqual(rowsFromText('Name,Address,Count,Type,Register bits,Value bits,Decimals,Trend,Value 1\r\nA,7,2,uint,16,16,2,0,1\r\n').rows.map(brief),
    ['A [1]|holding 7 uint16 ABCD ', 'A [2]|holding 8 uint16 ABCD ']);
});

test('a second-version map with a bad row is refused, naming the row and the field', () => {
  const map = (row) => JSON.stringify({ orvoRegisterMap: 2, rows: [{ addr: 1 }, row] });
  for (const [row, message] of [
    [{ addr: 65536 }, /row 2: The address must be a whole number from 0 to 65535/],
    [{ addr: 65535, format: 'float32' }, /row 2: .*run past the last address/],
    [{ addr: 1, unit: 248 }, /row 2: The unit address/],
    [{ addr: 1, table: 'outputs' }, /row 2: .*not a table/],
    [{ addr: 1, format: 'int128' }, /row 2: .*not a register format/],
    [{ addr: 1, order: 'ACBD' }, /row 2: .*not a byte order/],
  ]) assert.throws(() => rowsFromText(map(row)), message, JSON.stringify(row));
  assert.throws(() => rowsFromText('{"orvoRegisterMap": 3, "rows": []}'), /newer Orvo/);
  assert.throws(() => rowsFromText('{"rows": 5}'), /no register rows/);
  assert.throws(() => rowsFromText('hello,world\n1,2'), /not a register map/);
  assert.throws(() => rowsFromText('{"rows": ['), /not valid JSON/);
});

test('a new row follows the last one, of the same kind', () => {
  assert.deepEqual(mapOf(rowAfter(newRow({ table: 'input', addr: 10, format: 'float64', unit: 2 }))),
    { name: '', table: 'input', addr: 14, unit: 2, format: 'float64', order: 'ABCD', length: 1, decimals: '', trend: false });
  assert.equal(rowAfter(newRow({ table: 'holding', addr: 65535 })).addr, 65535);
  assert.equal(rowAfter(undefined).table, 'holding');
});
