// The format × byte order table: known bytes decoded, values encoded back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decode, encode, orderExample, FORMATS } from '../../../www/modules/registers/formats.js';

const ORDERS = ['ABCD', 'CDAB', 'BADC', 'DCBA'];
const hexWords = (words) => words.map((w) => w.toString(16).padStart(4, '0')).join(' ');

test('each byte order places the value\'s bytes as its name says', () => {
  // 123456789.0 as float64 is 41 9D 6F 34 54 00 00 00.
  const cases = [
    ['uint32', '305419896', { ABCD: '1234 5678', CDAB: '5678 1234', BADC: '3412 7856', DCBA: '7856 3412' }],
    ['float64', '123456789', {
      ABCD: '419d 6f34 5400 0000', CDAB: '0000 5400 6f34 419d', BADC: '9d41 346f 0054 0000', DCBA: '0000 0054 346f 9d41',
    }],
    ['int64', '-2', { ABCD: 'ffff ffff ffff fffe', CDAB: 'fffe ffff ffff ffff', BADC: 'ffff ffff ffff feff', DCBA: 'feff ffff ffff ffff' }],
    ['int16', '-2', { ABCD: 'fffe', CDAB: 'fffe', BADC: 'feff', DCBA: 'feff' }],
    ['float32', '1', { ABCD: '3f80 0000', CDAB: '0000 3f80', BADC: '803f 0000', DCBA: '0000 803f' }],
  ];
  for (const [format, text, byOrder] of cases) {
    for (const order of ORDERS) {
      const words = encode(format, text, order);
      assert.equal(hexWords(words), byOrder[order], `${format} ${text} ${order}`);
      assert.equal(decode(format, words, order).text, text, `${format} ${order} back`);
    }
  }
});

test('values are shown exactly: 64-bit integers, shortest floats, fixed decimals, NaN and infinities', () => {
  const cases = [
    ['uint64', [0xffff, 0xffff, 0xffff, 0xffff], 'ABCD', '', '18446744073709551615'],
    ['int64', [0x8000, 0, 0, 0], 'ABCD', '', '-9223372036854775808'],
    ['int32', [0xffff, 0xfffe], 'ABCD', '', '-2'],
    ['uint16', [0xffff], 'ABCD', '', '65535'],
    ['float32', [0x4049, 0x0fdb], 'ABCD', '', '3.1415927'],
    ['float32', [0x0fdb, 0x4049], 'CDAB', 3, '3.142'],
    ['float32', [0x7fc0, 0], 'ABCD', 2, 'NaN'],
    ['float32', [0xff80, 0], 'ABCD', '', '-Infinity'],
    ['float64', [0x7ff0, 0, 0, 0], 'ABCD', '', 'Infinity'],
    ['hex', [0x12ab, 0x00ff], 'ABCD', '', '0x12AB00FF'],
    ['bin', [0xa50f], 'ABCD', '', '1010 0101 0000 1111'],
    ['text', [0x4142, 0x4300], 'ABCD', '', 'ABC'],
    ['text', [0x4241, 0x0043], 'BADC', '', 'ABC'],
    ['text', [0x4101, 0x4200], 'ABCD', '', 'A\\x01B'],
  ];
  for (const [format, words, order, decimals, want] of cases) {
    assert.equal(decode(format, words, order, decimals).text, want, `${format} ${hexWords(words)} ${order}`);
  }
  assert.equal(decode('float32', [0x7fc0, 0]).number, null);
  assert.equal(typeof decode('uint64', [0, 0, 0, 7]).number, 'number');
});

test('encoding refuses what the format cannot hold, in words', () => {
  const refusals = [
    ['int16', '32768', /does not fit.*-32768 to 32767/],
    ['uint16', '-1', /does not fit/],
    ['uint64', '18446744073709551616', /does not fit/],
    ['int32', '12,5', /not a whole number/],
    ['int32', '1.000', /not a whole number/],
    ['int16', 'abc', /not a number/],
    ['int16', '', /Enter/],
    ['float32', '1e39', /too large for float32/],
    ['float32', '1,000.5', /more than one decimal separator/],
    ['float32', '1 2', /more than one value/],
    ['hex', '0x12345', /more than 4 hexadecimal digits/],
    ['hex', 'xyz', /not a hexadecimal number/],
    ['bin', '2', /not a binary number/],
    ['text', 'Zürich', /only ASCII/],
  ];
  for (const [format, text, message] of refusals) assert.throws(() => encode(format, text), message, `${format} “${text}”`);
  assert.throws(() => encode('text', 'ABCDE', 'ABCD', 2), /has 5 characters; the row holds 4/);
});

test('typed values with a decimal comma, hexadecimal, odd text and padding encode as meant', () => {
  assert.deepEqual(encode('float32', '12,5'), encode('float32', '12.5'));
  assert.deepEqual(encode('float32', '-1,5e3'), encode('float32', '-1500'));
  assert.deepEqual(encode('float64', 'NaN'), [0x7ff8, 0, 0, 0]);
  assert.deepEqual(encode('float32', '-inf'), [0xff80, 0]);
  assert.deepEqual(encode('uint16', '0xFFFF'), [0xffff]);
  assert.deepEqual(encode('hex', 'ab', 'ABCD', 2), [0, 0x00ab]);
  assert.deepEqual(encode('bin', '1010 0101', 'ABCD', 1), [0x00a5]);
  assert.deepEqual(encode('text', 'ABC', 'ABCD', 2), [0x4142, 0x4300]);
  assert.deepEqual(encode('text', 'ABC', 'BADC', 2), [0x4241, 0x0043]);
  // A 32-bit register's value travels as its two halves, high first.
  assert.deepEqual(encode('uint32r', '4294967295'), [0xffff, 0xffff]);
  assert.deepEqual(encode('float32r', '-2.5'), [0xc020, 0]);
});

test('the example next to a byte order shows the value\'s own width', () => {
  assert.equal(orderExample('uint32', 'ABCD'), 'ABCD: 0x12345678 → registers 0x1234 0x5678');
  assert.equal(orderExample('float64', 'CDAB'), 'CDAB: 0x123456789ABCDEF0 → registers 0xDEF0 0x9ABC 0x5678 0x1234');
  assert.equal(orderExample('int16', 'BADC'), 'BADC: 0x1234 → register 0x3412');
  assert.ok(Object.keys(FORMATS).every((f) => f === 'bit' || orderExample(f, 'DCBA').startsWith('DCBA:')));
});
