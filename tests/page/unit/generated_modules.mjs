// Lets the page's modules, imported into Node by the helper tests, import what
// the build writes ("tarn-generated/<file>") from the folder that
// TARN_PAGE_GENERATED names, as the page build does. Loaded with
// `node --import`; it registers itself as the module resolver.
import { register } from 'node:module';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { isMainThread } from 'node:worker_threads';

const PREFIX = 'tarn-generated/';

export async function resolve(specifier, context, next) {
  if (!specifier.startsWith(PREFIX)) return next(specifier, context);
  const folder = process.env.TARN_PAGE_GENERATED;
  if (!folder) throw new Error('TARN_PAGE_GENERATED must name the folder of the generated page modules');
  return { url: pathToFileURL(join(folder, specifier.slice(PREFIX.length))).href, shortCircuit: true };
}

if (isMainThread) register(import.meta.url);
