// The bridge user script in Node with a fake message handler: invoke resolves
// with the answer and rejects with the sentence; listen/unlisten and event
// delivery; the bridge cannot be replaced by the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const script = execFileSync(process.env.TARN_BRIDGE_SCRIPT_TOOL, { encoding: 'utf8' });

function page(reply) {
  const sent = [];
  const window = {
    webkit: { messageHandlers: { tarn: { postMessage: (text) => { sent.push(JSON.parse(text)); return reply(text); } } } },
  };
  const context = vm.createContext({ window, setTimeout, Promise, JSON, Map, Set, Array, Object, String });
  vm.runInContext(script, context);
  return { bridge: window.__TARN_BRIDGE__, window, sent };
}

test('invoke sends name and arguments and resolves with the answer', async () => {
  const { bridge, sent } = page(() => Promise.resolve(JSON.stringify({ ok: { folder: '/w' } })));
  assert.deepEqual(await bridge.invoke('start_run', { mode: 'quick' }), { folder: '/w' });
  assert.deepEqual(await bridge.invoke('frontend_ready'), { folder: '/w' });
  assert.deepEqual(sent, [{ name: 'start_run', args: { mode: 'quick' } }, { name: 'frontend_ready', args: {} }]);
});

test('a null answer resolves with null', async () => {
  const { bridge } = page(() => Promise.resolve(JSON.stringify({ ok: null })));
  assert.equal(await bridge.invoke('frontend_ready', {}), null);
});

test('a rejection carries the sentence as a string', async () => {
  const { bridge } = page(() => Promise.resolve(JSON.stringify({ error: 'The command x was not found.' })));
  await assert.rejects(bridge.invoke('x', {}), (e) => e === 'The command x was not found.');
});

test('events reach every listener of their name until it unlistens', async () => {
  const { bridge } = page(() => Promise.resolve('{"ok":null}'));
  const seen = [];
  const stopA = await bridge.listen('run:progress', (p) => seen.push(['a', p]));
  await bridge.listen('run:progress', (p) => seen.push(['b', p]));
  await bridge.listen('run:done', (p) => seen.push(['done', p]));
  bridge.__dispatch('run:progress', { fraction: 0.5 });
  stopA();
  bridge.__dispatch('run:progress', { fraction: 0.6 });
  bridge.__dispatch('other', 1);
  assert.deepEqual(seen, [['a', { fraction: 0.5 }], ['b', { fraction: 0.5 }], ['b', { fraction: 0.6 }]]);
});

test('the page cannot replace the bridge', () => {
  const { window, bridge } = page(() => Promise.resolve('{"ok":null}'));
  assert.throws(() => { 'use strict'; window.__TARN_BRIDGE__ = {}; });
  assert.equal(window.__TARN_BRIDGE__, bridge);
  assert.ok(Object.isFrozen(bridge));
});
