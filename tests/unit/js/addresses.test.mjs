// Addresses typed and shown in both notations, and the numbers typed into the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAddress, formatAddress } from '../../../www/modules/registers/addresses.js';
import { parseWhole, parseDecimal } from '../../../www/js/numbers.js';

test('table notation names the table and the 1-based register', () => {
  const cases = [
    ['40001', { table: 'holding', addr: 0 }],
    ['30001', { table: 'input', addr: 0 }],
    ['10010', { table: 'discrete', addr: 9 }],
    ['00001', { table: 'coils', addr: 0 }],
    ['49999', { table: 'holding', addr: 9998 }],
    ['400001', { table: 'holding', addr: 0 }],
    ['365536', { table: 'input', addr: 65535 }],
    ['000100', { table: 'coils', addr: 99 }],
    ['17', { addr: 16 }],
    [' 40100 ', { table: 'holding', addr: 99 }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAddress(text, 'table'), want, text);
  assert.deepEqual(parseAddress('0x10', 'protocol'), { addr: 16 });
  assert.deepEqual(parseAddress('65535', 'protocol'), { addr: 65535 });
});

test('addresses that name nothing are refused with the reason', () => {
  const cases = [
    ['40000', 'table', /out of range.*40001/],
    ['465537', 'table', /out of range/],
    ['50001', 'table', /names no table/],
    ['4000001', 'table', /too many digits/],
    ['0', 'table', /start at 1/],
    ['4x', 'table', /not an address/],
    ['', 'table', /not an address/],
    ['65536', 'protocol', /out of range/],
    ['-1', 'protocol', /not an address/],
    ['12.5', 'protocol', /not an address/],
  ];
  for (const [text, notation, message] of cases) assert.throws(() => parseAddress(text, notation), message, `${notation} “${text}”`);
});

test('addresses are shown in the chosen notation, six digits past 9999', () => {
  assert.deepEqual(
    [formatAddress('holding', 0, 'table'), formatAddress('input', 9998, 'table'), formatAddress('coils', 9999, 'table'),
      formatAddress('discrete', 65535, 'table'), formatAddress('holding', 65535, 'protocol')],
    ['40001', '39999', '010000', '165536', '65535']);
  for (let addr = 0; addr < 65536; addr += 997) assert.equal(parseAddress(formatAddress('input', addr, 'table'), 'table').addr, addr);
});

test('numbers out of range or not numbers are refused, never clamped or zeroed', () => {
  assert.equal(parseWhole(' 250 ', 250, 3600000, 'The poll interval'), 250);
  assert.throws(() => parseWhole('abc', 0, 247, 'The unit address'), /The unit address must be a whole number from 0 to 247; “abc” is not a whole number/);
  assert.throws(() => parseWhole('300', 0, 247, 'The unit address'), /300 is out of range/);
  assert.throws(() => parseWhole('', 1, 10, 'x'), /is empty/);
  assert.throws(() => parseWhole('1.5', 1, 10, 'x'), /not a whole number/);
  assert.equal(parseDecimal('3,25'), 3.25);
  assert.equal(parseDecimal('-.5'), -0.5);
  assert.ok(Number.isNaN(parseDecimal('nan')));
  for (const bad of ['1,2,3', '1.234,5', '12 3', '1;2', '0x10', 'e5', '']) assert.throws(() => parseDecimal(bad), undefined, bad);
});
