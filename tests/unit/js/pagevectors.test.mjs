// tests/fixtures/page-vectors.json holds the page's answers that Orvo's data
// logger is tested against; it must still be what the page answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { FILE, text } from '../../fixtures/page_vectors.mjs';

test('the kept answers are still the page\'s (else run node tests/fixtures/page_vectors.mjs)', () => {
  assert.equal(fs.readFileSync(FILE, 'utf8'), text());
});
