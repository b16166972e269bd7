// The build steps of the page: the esbuild bundle with its content hash, and
// the embed tool's refusal of malformed input. EMBED_ASSETS names the built
// embed_assets program (set by the test registration).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const scratch = () => mkdtempSync(join(tmpdir(), 'tarn-page-build-'));

function build(page_dir, out_dir) {
  const generated = process.env.TARN_PAGE_GENERATED;
  return spawnSync(process.execPath, [join(root, 'tools/build_page.mjs'), page_dir, out_dir, generated], { encoding: 'utf8' });
}

test('the page build names script and stylesheet by one content hash and rewrites index.html', () => {
  const dir = scratch();
  try {
    const out = join(dir, 'out');
    mkdirSync(out);
    writeFileSync(join(out, 'stale.js'), 'left over');
    const first = build(join(root, 'page'), out);
    assert.equal(first.status, 0, first.stderr);
    const manifest = readFileSync(join(out, 'manifest.txt'), 'utf8').trim().split('\n');
    const bundle = manifest.filter((p) => p.startsWith('assets/'));
    assert.equal(bundle.length, 2);
    const hash = bundle[0].match(/^assets\/main-([0-9a-f]{10})\.css$/)?.[1];
    assert.ok(hash, bundle[0]);
    assert.deepEqual(bundle, [`assets/main-${hash}.css`, `assets/main-${hash}.js`]);
    assert.ok(manifest.includes('index.html') && manifest.includes('splash.html') && manifest.includes('tarn.svg'));
    assert.ok(!manifest.some((p) => p.startsWith('src/') || p.startsWith('styles/')), 'sources are not assets');
    assert.equal(existsSync(join(out, 'stale.js')), false, 'the output folder starts empty');
    const index = readFileSync(join(out, 'index.html'), 'utf8');
    assert.ok(index.includes(`src="/assets/main-${hash}.js"`) && index.includes(`href="/assets/main-${hash}.css"`));

    // The same sources give the same hash; a changed stylesheet a new one.
    const again = build(join(root, 'page'), out);
    assert.equal(again.status, 0, again.stderr);
    assert.ok(readFileSync(join(out, 'manifest.txt'), 'utf8').includes(`main-${hash}.js`));
    const changed = join(dir, 'page');
    cpSync(join(root, 'page'), changed, { recursive: true });
    writeFileSync(join(changed, 'styles/tokens.css'), readFileSync(join(changed, 'styles/tokens.css'), 'utf8') + '\n.x{color:red}\n');
    assert.equal(build(changed, out).status, 0);
    assert.ok(!readFileSync(join(out, 'manifest.txt'), 'utf8').includes(`main-${hash}.js`));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the page build stops when index.html does not name the bundle', () => {
  const dir = scratch();
  try {
    const page = join(dir, 'page');
    cpSync(join(root, 'page'), page, { recursive: true });
    const index = readFileSync(join(page, 'index.html'), 'utf8');
    writeFileSync(join(page, 'index.html'), index.replace('/assets/main.js', '/assets/app.js'));
    const result = build(page, join(dir, 'out'));
    assert.equal(result.status, 1);
    assert.match(result.stderr, /index.html must name the script "\/assets\/main.js" exactly once/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

const embed = process.env.EMBED_ASSETS;

test('the embed tool refuses unsafe asset paths and embeds a folder whole', { skip: !embed && 'EMBED_ASSETS is not set' }, () => {
  const dir = scratch();
  try {
    const run = (...args) => spawnSync(embed, args, { encoding: 'utf8' });

    mkdirSync(join(dir, 'dist'));
    for (const [line, reason] of [
      ['../secret.txt', 'unsafe asset path "../secret.txt"'],
      ['/etc/passwd', 'unsafe asset path "/etc/passwd"'],
      ['brand//logo.png', 'unsafe asset path'],
      ['missing.html', 'cannot read'],
    ]) {
      writeFileSync(join(dir, 'dist/manifest.txt'), `${line}\n`);
      const result = run('page', join(dir, 'dist'), join(dir, 'out.cpp'));
      assert.equal(result.status, 1, line);
      assert.ok(result.stderr.includes(reason), `${line}: ${result.stderr}`);
      assert.equal(existsSync(join(dir, 'out.cpp')), false);
    }

    // A folder of files is embedded whole (its file names must be safe).
    const shell = join(dir, 'shell');
    mkdirSync(join(shell, 'icons'), { recursive: true });
    writeFileSync(join(shell, 'identity.json'), '{}');
    writeFileSync(join(shell, 'icons', 'a b.png'), '');
    const refused = run('shell', shell, join(dir, 'shell.cpp'));
    assert.equal(refused.status, 1);
    assert.ok(refused.stderr.includes('unsafe file name "icons/a b.png"'), refused.stderr);
    rmSync(join(shell, 'icons', 'a b.png'));
    const embedded = run('shell', shell, join(dir, 'shell.cpp'));
    assert.equal(embedded.status, 0, embedded.stderr);
    assert.match(readFileSync(join(dir, 'shell.cpp'), 'utf8'), /\{"identity\.json", file_0, \d+, 2\}/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
