// The page's metrics cache: the RunMetrics of the five runs shown last, so
// that going back and forth between the browser and a run's results does not
// read the run again, and the load_metrics requests under way, so that two
// screens asking for one folder share one request. A new workspace root
// (from the page's stored environment) makes every cached run stale.

import { invoke_command } from './bridge.js';

const CAPACITY = 5;

const cache = new Map(); // folder -> RunMetrics, most recently used last
const in_flight = new Map(); // folder -> promise of RunMetrics
let recorded_root = null;

export const page_metrics_cache = { cache, in_flight };

export function cached_metrics(folder) {
  if (!cache.has(folder)) return undefined;
  const value = cache.get(folder);
  cache.delete(folder);
  cache.set(folder, value);
  return value;
}

export function store_metrics(folder, value) {
  cache.delete(folder);
  cache.set(folder, value);
  while (cache.size > CAPACITY) cache.delete(cache.keys().next().value);
  return value;
}

export function forget_metrics(folder) {
  cache.delete(folder);
  in_flight.delete(folder);
}

export function shared_metrics_load(folder) {
  const hit = cached_metrics(folder);
  if (hit !== undefined) return Promise.resolve(hit);
  const pending = in_flight.get(folder);
  if (pending) return pending;
  const request = invoke_command('load_metrics', { folder })
    .then((value) => {
      // A newer workspace may have emptied the cache meanwhile; only the
      // request that is still registered may fill it.
      if (in_flight.get(folder) === request) store_metrics(folder, value);
      return value;
    })
    .finally(() => {
      if (in_flight.get(folder) === request) in_flight.delete(folder);
    });
  in_flight.set(folder, request);
  return request;
}

// Called with the workspace root of every stored environment answer: a root
// other than the one recorded before empties the cache and the in-flight map.
export function note_workspace_root(root) {
  if (recorded_root !== null && root !== recorded_root) {
    cache.clear();
    in_flight.clear();
  }
  recorded_root = root;
}
