// Run with LC_ALL=en_US.UTF-8 (set by the test registration), so that the
// user's locale is known.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { locale_number } from '../../../page/src/format.js';

test('locale_number writes exactly the asked fraction digits in the user locale', () => {
  const cases = [
    [1234.5678, 2, '1,234.57'],
    [1234.5, 2, '1,234.50'],
    [0.04, 1, '0.0'],
    [2, 3, '2.000'],
    [1234567.89, 0, '1,234,568'],
    [-3.25, 1, '-3.3'],
  ];
  for (const [value, digits, text] of cases) assert.equal(locale_number(value, digits), text, `${value} ${digits}`);
});

test('locale_number defaults to one fraction digit', () => {
  assert.equal(locale_number(12), '12.0');
  assert.equal(locale_number(12.345), '12.3');
});
