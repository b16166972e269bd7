// The one navigator of the page: every screen module registers its entry
// points here under a name, and a screen that leads to another asks for it by
// that name, so that no screen module imports another.

const registered = new Map();

export const screens = {
  // Registers a screen's entry points (an object of functions) under a name.
  register(name, entry_points) {
    if (registered.has(name)) throw new Error(`screen "${name}" is registered twice`);
    registered.set(name, entry_points);
  },
  // The entry points registered under the name.
  get(name) {
    const entry_points = registered.get(name);
    if (!entry_points) throw new Error(`no screen is registered as "${name}"`);
    return entry_points;
  },
};
