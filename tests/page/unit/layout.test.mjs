import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  folder_name,
  keep_between,
  next_menu_index,
  place_bubble,
  place_menu,
  unique_labels,
} from '../../../page/src/layout.js';

const view = { width: 1000, height: 700 };
const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });

test('a bubble opens centred 8 px below its button', () => {
  assert.deepEqual(place_bubble(box(480, 100, 20, 20), { width: 200, height: 60 }, view), { left: 390, top: 128 });
});

test('a bubble keeps 8 px from the left and right window edges', () => {
  const cases = [
    { button: box(0, 100, 17, 17), expect: 8 },
    { button: box(990, 100, 17, 17), expect: 1000 - 200 - 8 },
  ];
  for (const { button, expect } of cases) {
    assert.equal(place_bubble(button, { width: 200, height: 60 }, view).left, expect);
  }
});

test('a bubble near the bottom edge opens 8 px above its button', () => {
  const button = box(480, 640, 20, 20);
  assert.equal(place_bubble(button, { width: 200, height: 60 }, view).top, 640 - 8 - 60);
  // Exactly fitting below (ending 8 px above the bottom) stays below.
  const fits = box(480, 604, 20, 20);
  assert.equal(place_bubble(fits, { width: 200, height: 60 }, view).top, 632);
});

test('a bubble never comes closer than 8 px to the window top', () => {
  const tall = { width: 200, height: 650 };
  assert.equal(place_bubble(box(480, 100, 20, 20), tall, view).top, 8);
});

test('a bubble wider than the window keeps its left edge visible', () => {
  assert.equal(place_bubble(box(480, 100, 20, 20), { width: 1200, height: 60 }, view).left, 8);
});

test('the menu stays inside the window', () => {
  const menu = { width: 230, height: 120 };
  assert.deepEqual(place_menu({ x: 100, y: 50 }, menu, view), { left: 100, top: 50 });
  assert.deepEqual(place_menu({ x: 990, y: 690 }, menu, view), { left: 1000 - 230 - 8, top: 700 - 120 - 8 });
  assert.deepEqual(place_menu({ x: 2, y: 3 }, menu, view), { left: 8, top: 8 });
});

test('keep_between prefers the low edge when the range is empty', () => {
  assert.equal(keep_between(50, 8, 100), 50);
  assert.equal(keep_between(50, 8, -20), 8);
});

test('folder_name takes the last component of either kind of path', () => {
  const cases = [
    ['/home/ana/tarn', 'tarn'],
    ['/home/ana/tarn/', 'tarn'],
    ['C:\\Users\\ana\\tarn', 'tarn'],
    ['C:\\Users\\ana/mixed\\tarn-2', 'tarn-2'],
    ['/', '/'],
    ['\\\\', '\\\\'],
    ['', ''],
    ['tarn', 'tarn'],
  ];
  for (const [path, name] of cases) assert.equal(folder_name(path), name, path);
});

test('unique_labels drops empty and repeated labels and keeps the first', () => {
  const entries = [
    { label: 'Start', id: 1 },
    { label: '', id: 2 },
    { label: 'Start', id: 3 },
    { label: 'Back', id: 4 },
  ];
  assert.deepEqual(unique_labels(entries).map((e) => e.id), [1, 4]);
});

test('arrow keys wrap around the menu entries', () => {
  const cases = [
    [-1, 3, 1, 0],
    [-1, 3, -1, 0],
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [1, 3, -1, 0],
    [0, 0, 1, -1],
  ];
  for (const [current, count, step, expect] of cases) {
    assert.equal(next_menu_index(current, count, step), expect, `${current} ${count} ${step}`);
  }
});
