// The page's modules form no import circle: every static import and re-export
// of page/src/*.js is read, and a module that reaches itself again through
// them fails the test with the circle spelled out. Screens lead to one another
// through the navigator instead, so every name asked of it must be registered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const source_dir = join(dirname(fileURLToPath(import.meta.url)), '../../../page/src');

// The text without its comments, so that a commented-out import counts not.
function code_of(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
}

// Module name -> the local modules it imports statically (import, import for
// effect, export ... from).
function import_graph(dir) {
  const graph = new Map();
  for (const name of readdirSync(dir).filter((file) => file.endsWith('.js')).sort()) {
    const code = code_of(readFileSync(join(dir, name), 'utf8'));
    const targets = new Set();
    const pattern = /\b(?:from\s*|import\s*)['"]\.\/([^'"]+)['"]/g;
    for (const match of code.matchAll(pattern)) targets.add(match[1]);
    graph.set(name, [...targets].filter((target) => target.endsWith('.js')));
  }
  return graph;
}

// Every circle found by a depth-first walk, each as the list of modules from
// one of its members back to itself.
function import_circles(graph) {
  const circles = [];
  const state = new Map();
  const path = [];
  const visit = (name) => {
    state.set(name, 'open');
    path.push(name);
    for (const target of graph.get(name) ?? []) {
      if (state.get(target) === 'open') circles.push([...path.slice(path.indexOf(target)), target]);
      else if (!state.has(target)) visit(target);
    }
    path.pop();
    state.set(name, 'done');
  };
  for (const name of graph.keys()) if (!state.has(name)) visit(name);
  return circles;
}

test('no page module imports itself again, directly or through others', () => {
  const graph = import_graph(source_dir);
  for (const [name, targets] of graph) {
    for (const target of targets) assert.ok(existsSync(join(source_dir, target)), `${name} imports a missing ./${target}`);
  }
  assert.ok(graph.get('main.js').includes('boot.js'), 'the reader found the imports of main.js');
  const circles = import_circles(graph).map((circle) => circle.join(' -> '));
  assert.deepEqual(circles, []);
});

test('the circle finder reports a circle through other modules, an import for effect and a re-export', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarn-import-graph-'));
  try {
    const files = {
      'a.js': "import { b } from './b.js';\n// import { d } from './d.js';\n",
      'b.js': "import './c.js';\nexport const b = 1;\n",
      'c.js': "export {\n  a,\n} from './a.js';\n",
      'd.js': "import { a } from './a.js';\n",
      'e.js': "import { e } from './e.js';\n",
    };
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    const graph = import_graph(dir);
    assert.deepEqual(graph.get('a.js'), ['b.js']);
    assert.deepEqual(import_circles(graph).map((circle) => circle.join(' -> ')), [
      'a.js -> b.js -> c.js -> a.js',
      'e.js -> e.js',
    ]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('every screen asked of the navigator by name is registered once', () => {
  const registered = [];
  const asked = new Set();
  for (const name of readdirSync(source_dir).filter((file) => file.endsWith('.js'))) {
    const code = code_of(readFileSync(join(source_dir, name), 'utf8'));
    for (const match of code.matchAll(/\bscreens\.register\(\s*'([^']+)'/g)) registered.push(match[1]);
    for (const match of code.matchAll(/\bscreens\.get\(\s*'([^']+)'/g)) asked.add(match[1]);
  }
  assert.equal(new Set(registered).size, registered.length, `registered twice: ${registered}`);
  assert.ok(asked.size > 0, 'the screens ask the navigator for one another');
  for (const name of asked) assert.ok(registered.includes(name), `no screen registers as "${name}"`);
});
