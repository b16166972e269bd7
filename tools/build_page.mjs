// Builds the page into a folder ready to embed:
//   node tools/build_page.mjs <page source folder> <output folder> <generated modules folder>
// The page imports the modules that the build writes (the command names,
// tools/command_lists.cpp) as "tarn-generated/<file>"; they come from the
// third folder.
// The script bundle and the stylesheet are named "assets/main-<hash>.js" and
// ".css" with one short content hash over both, index.html is rewritten to
// name them, and the other page files are copied unchanged. The output folder
// is emptied first and ends with "manifest.txt", one asset path a line.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { build } from 'esbuild';

export const SCRIPT_PLACEHOLDER = '/assets/main.js';
export const STYLE_PLACEHOLDER = '/assets/main.css';

function fail(message) {
  console.error(`build_page: ${message}`);
  process.exit(1);
}

// Page files copied as they are: the documents, the product mark and the
// brand folder. Sources of the bundle (src/, styles/) are not copied.
function static_files(page_dir) {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const path = join(dir, entry.name);
      const rel = relative(page_dir, path).split(sep).join('/');
      if (entry.isDirectory()) {
        if (rel === 'src' || rel === 'styles') continue;
        walk(path);
      } else if (entry.isFile() && !entry.name.startsWith('.')) {
        files.push(rel);
      }
    }
  };
  walk(page_dir);
  return files;
}

// Replaces the quoted address `from` by `to`; it must stand exactly once.
function replace_once(text, from, to, what) {
  from = `"${from}"`;
  to = `"${to}"`;
  const first = text.indexOf(from);
  if (first < 0 || text.indexOf(from, first + 1) >= 0) {
    fail(`index.html must name ${what} ${from} exactly once`);
  }
  return text.replace(from, to);
}

export const GENERATED_PREFIX = 'tarn-generated/';

// Resolves "tarn-generated/<file>" to that file of the generated folder.
function generated_modules(generated_dir) {
  return {
    name: 'tarn-generated',
    setup(bundle) {
      bundle.onResolve({ filter: /^tarn-generated\// }, (args) => ({
        path: join(generated_dir, args.path.slice(GENERATED_PREFIX.length)),
      }));
    },
  };
}

export async function build_page(page_dir, out_dir, generated_dir) {
  const result = await build({
    entryPoints: [join(page_dir, 'src/main.js')],
    bundle: true,
    format: 'esm',
    minify: true,
    charset: 'ascii',
    legalComments: 'none',
    target: ['chrome120', 'safari17'],
    outdir: 'assets',
    entryNames: 'main',
    write: false,
    logLevel: 'silent',
    plugins: [generated_modules(generated_dir)],
  }).catch((error) => fail(error.message));

  const script = result.outputFiles.find((file) => file.path.endsWith('.js'));
  const style = result.outputFiles.find((file) => file.path.endsWith('.css'));
  if (!script || !style) fail('the bundle did not produce both a script and a stylesheet');

  const hash = createHash('sha256').update(script.contents).update('\0').update(style.contents).digest('hex').slice(0, 10);
  const script_path = `assets/main-${hash}.js`;
  const style_path = `assets/main-${hash}.css`;

  rmSync(out_dir, { recursive: true, force: true });
  mkdirSync(join(out_dir, 'assets'), { recursive: true });
  writeFileSync(join(out_dir, script_path), script.contents);
  writeFileSync(join(out_dir, style_path), style.contents);

  const assets = [];
  for (const rel of static_files(page_dir)) {
    mkdirSync(dirname(join(out_dir, rel)), { recursive: true });
    if (rel === 'index.html') {
      let html = readFileSync(join(page_dir, rel), 'utf8');
      html = replace_once(html, SCRIPT_PLACEHOLDER, `/${script_path}`, 'the script');
      html = replace_once(html, STYLE_PLACEHOLDER, `/${style_path}`, 'the stylesheet');
      writeFileSync(join(out_dir, rel), html);
    } else {
      copyFileSync(join(page_dir, rel), join(out_dir, rel));
    }
    assets.push(rel);
  }
  if (!assets.includes('index.html') || !assets.includes('splash.html')) fail('the page needs index.html and splash.html');
  assets.push(script_path, style_path);
  assets.sort();
  writeFileSync(join(out_dir, 'manifest.txt'), assets.join('\n') + '\n');
  return { hash, assets };
}

if (process.argv[1] && import.meta.url === `file://${process.argv[1]}`) {
  const [page_dir, out_dir, generated_dir] = process.argv.slice(2);
  if (!page_dir || !out_dir || !generated_dir) fail('usage: build_page.mjs <page folder> <output folder> <generated folder>');
  if (!statSync(page_dir, { throwIfNoEntry: false })?.isDirectory()) fail(`no page folder at ${page_dir}`);
  if (!statSync(generated_dir, { throwIfNoEntry: false })?.isDirectory()) fail(`no generated folder at ${generated_dir}`);
  const { hash, assets } = await build_page(page_dir, out_dir, generated_dir);
  console.log(`page built: ${assets.length} assets, bundle hash ${hash}`);
}
