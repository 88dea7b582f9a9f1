// Reads grouped into requests, and what each request sends and makes of its reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { planReads } from '../../../www/modules/registers/grouping.js';
import { readCall, writeCall, checkReply, valuesOf } from '../../../www/modules/registers/requests.js';
import { newRow } from '../../../www/modules/registers/model.js';

const row = (table, addr, format = 'uint16', more = {}) => newRow({ table, addr, format, ...more });
const shape = (plan) => plan.map((g) => `${g.table}${g.unit === '' ? '' : `@${g.unit}`} ${g.kind} ${g.start}+${g.count} [${g.rows.map((r) => r.offset).join(',')}]`);

test('consecutive rows of one table and unit share a request; gaps, units, tables and limits split them', () => {
  const rows = [
    row('input', 0, 'float32'), row('input', 2, 'float32'), row('input', 4, 'int16'),
    row('input', 9), // a gap of 4 unused registers is bridged
    row('input', 15), // a gap of 5 is not
    row('input', 16, 'uint16', { unit: 7 }),
    row('holding', 0, 'float64'), row('holding', 1, 'int16'), // overlapping rows read the same registers once
    row('holding', 100, 'int32r'), row('holding', 101, 'float32r'),
    row('coils', 0), row('coils', 1999), row('coils', 2000),
  ];
  assert.deepEqual(shape(planReads(rows)), [
    'input words 0+10 [0,2,4,9]',
    'input words 15+1 [0]',
    'input@7 words 16+1 [0]',
    'holding words 0+4 [0,1]',
    'holding reg32 100+2 [0,1]',
    'coils bits 0+1 [0]',
    'coils bits 1999+2 [0,1]',
  ]);
});

test('no request passes 125 registers, 2000 bits or 62 32-bit registers', () => {
  const words = Array.from({ length: 130 }, (_, i) => row('holding', i));
  assert.deepEqual(planReads(words).map((g) => g.count), [125, 5]);
  const floats = Array.from({ length: 63 }, (_, i) => row('input', i * 2, 'float32'));
  assert.deepEqual(planReads(floats).map((g) => g.count), [124, 2]);
  const bits = Array.from({ length: 2001 }, (_, i) => row('discrete', i));
  assert.deepEqual(planReads(bits).map((g) => g.count), [2000, 1]);
  const reg32 = Array.from({ length: 63 }, (_, i) => row('holding', 5000 + i, 'uint32r'));
  assert.deepEqual(planReads(reg32).map((g) => g.count), [62, 1]);
  const alone = planReads([words[0], words[1]], { alone: new Set([words[1].id]) });
  assert.deepEqual(alone.map((g) => g.count), [1, 1]);
});

test('each request names its function, range, formats and unit', () => {
  const [input, holding, enron, coils] = [
    planReads([row('input', 10, 'float32', { unit: 7 })])[0],
    planReads([row('holding', 0)])[0],
    planReads([row('holding', 5000, 'int32r')])[0],
    planReads([row('coils', 3), row('coils', 4)])[0],
  ];
  assert.deepEqual(readCall(input, true), { func: 'readInputRegisters', params: { regAddr: 10, valuesCnt: 2, regType: 'uint', regSize: 16, valSize: 16, unitID: 7 } });
  assert.deepEqual(readCall(enron, true), { func: 'readHoldingRegisters', params: { regAddr: 5000, valuesCnt: 1, regType: 'uint', regSize: 32, valSize: 32 } });
  assert.deepEqual(readCall(coils, true), { func: 'readCoils', params: { regAddr: 3, valuesCnt: 2 } });
  // An Orvo without the per-table functions reads holding registers through readRegisters.
  assert.deepEqual(readCall(holding, false), { func: 'readRegisters', params: { regAddr: 0, valuesCnt: 1, regType: 'uint', regSize: 16, valSize: 16 } });
});

test('replies are checked and decoded per row', () => {
  const rows = [row('input', 0, 'float32'), row('input', 2, 'int16'), row('input', 3, 'uint16')];
  const [group] = planReads(rows);
  assert.deepEqual(valuesOf(group, [0x4049, 0x0fdb, 0xfffe, 7]).map((v) => v.text), ['3.1415927', '-2', '7']);
  assert.equal(checkReply(group, [1, 2, 3]), 'Orvo sent 3 values for 4 asked.');
  assert.match(checkReply(group, [1, 2, 3, 70000]), /does not understand/);
  assert.match(checkReply(group, { ok: 1 }), /no values/);
  const [enron] = planReads([row('holding', 7, 'float32r')]);
  assert.equal(valuesOf(enron, [0xc0200000])[0].text, '-2.5');
});

test('a write touches only its row: 06 for one register, 16 for more, 05/15 for a coil', () => {
  assert.deepEqual(writeCall(row('holding', 9, 'int16'), [0xfffe], true), { func: 'writeSingleRegister', params: { regAddr: 9, regVal: '65534' } });
  assert.deepEqual(writeCall(row('holding', 9, 'float32', { unit: 3 }), [0x4049, 0x0fdb], true),
    { func: 'writeHoldingRegisters', params: { regAddr: 9, valuesCnt: 2, regType: 'uint', regSize: 16, valSize: 16, regVals: '[16457,4059]', unitID: 3 } });
  assert.deepEqual(writeCall(row('holding', 5000, 'float32r'), [0xc020, 0], true),
    { func: 'writeHoldingRegisters', params: { regAddr: 5000, valuesCnt: 1, regType: 'uint', regSize: 32, valSize: 32, regVals: '[3223322624]' } });
  assert.deepEqual(writeCall(row('coils', 4), [1], true), { func: 'writeCoils', params: { regAddr: 4, regVals: '[1]' } });
  assert.deepEqual(writeCall(row('holding', 9, 'int16'), [0xfffe], false),
    { func: 'writeRegisters', params: { regAddr: 9, valuesCnt: 1, regType: 'uint', regSize: 16, valSize: 16, regVals: '[65534]' } });
});
