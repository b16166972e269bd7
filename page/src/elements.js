// The element kit: small builders for HTML and SVG elements, and the disposal
// registry through which screens stop their timers, observers and listeners
// when their elements leave the page.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Clean-up actions per element, in the order recorded; held weakly so that an
// element dropped without disposal does not keep its actions alive.
const disposers = new WeakMap();

export function on_dispose(element, action) {
  let actions = disposers.get(element);
  if (!actions) {
    actions = [];
    disposers.set(element, actions);
  }
  actions.push(action);
}

// Runs, depth first, the actions of every descendant and then the element's
// own, and forgets them. A failing action does not keep the others from
// running.
export function dispose_tree(node) {
  // Walks siblings without copying each child list: charts hold thousands of
  // elements. The next sibling is taken first, so an action that detaches
  // its own element does not end the walk.
  for (let child = node.firstChild, next; child; child = next) {
    next = child.nextSibling;
    dispose_tree(child);
  }
  const actions = disposers.get(node);
  if (!actions) return;
  disposers.delete(node);
  for (const action of actions) {
    try {
      action();
    } catch (error) {
      console.error('Clean-up of a page element failed:', error);
    }
  }
}

// An id no other element of the page has: `prefix` and a number that only
// grows.
let ids_given = 0;
export function unique_id(prefix) {
  ids_given += 1;
  return `${prefix}-${ids_given}`;
}

export function set_attributes(element, attributes = {}) {
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'class') {
      element.setAttribute('class', String(value));
    } else {
      element.setAttribute(name, String(value));
    }
  }
  return element;
}

export function append_children(element, children = []) {
  const list = Array.isArray(children) ? children : [children];
  for (const child of list) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

export function html_element(tag, attributes = {}, children = []) {
  const element = document.createElement(tag);
  set_attributes(element, attributes);
  return append_children(element, children);
}

export function svg_element(tag, attributes = {}, children = []) {
  const element = document.createElementNS(SVG_NS, tag);
  set_attributes(element, attributes);
  return append_children(element, children);
}

export function replace_content(container, children = []) {
  for (const child of Array.from(container.childNodes)) dispose_tree(child);
  container.replaceChildren();
  return append_children(container, children);
}

// Removes an element from the page after disposing its subtree.
export function remove_element(element) {
  dispose_tree(element);
  element.remove();
}

// A <details> disclosure whose summary is exposed as a button with its
// expanded state: the engine's accessibility tree gives a bare summary no
// role and no state.
export function disclosure(attributes, label, children = []) {
  const summary = html_element('summary', { role: 'button', 'aria-expanded': 'false' }, [label]);
  const section = html_element('details', { role: 'group', ...attributes }, [summary, ...children]);
  section.addEventListener('toggle', () => summary.setAttribute('aria-expanded', String(section.open)));
  return section;
}
