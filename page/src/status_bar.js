// The status bar: the checkout folder with its "Change folder" button, and the
// three website links, which ask the backend to open the site.

import { invoke_command, pending_workspace_commands, watch_workspace_queue } from './bridge.js';
import { html_element, replace_content, svg_element } from './elements.js';
import { set_working } from './focus_ring.js';
import { folder_name } from './layout.js';

// "Change folder" is unavailable while any workspace command of the page
// waits or runs (a system check, a start, a folder choice, a deletion, a
// listing, a load, an export, an import): the folder choice would wait behind
// it, and a click then never opens the folder picker long after it, over
// another screen.
// Held, the button works like any control that works (set_working): had it
// the focus (as when its own folder choice is asked), it takes it back once
// it is available again.
let folder_button_wanted = true;

function folder_button_held() {
  return pending_workspace_commands().length > 0;
}

function apply_folder_button() {
  const button = document.querySelector('#status-path .status-edit');
  if (button) set_working(button, !folder_button_wanted || folder_button_held());
}

watch_workspace_queue(apply_folder_button);

export function status_bar_folder(path, change) {
  const display = document.getElementById('status-path');
  if (!display) return;
  const text = String(path);
  replace_content(display, [
    html_element('span', { class: 'mono status-folder', title: `Tarn folder: ${text}` }, [folder_name(text)]),
    html_element(
      'button',
      {
        type: 'button',
        class: 'status-edit',
        'aria-label': 'Change Tarn folder',
        'data-context-action': 'global',
        'data-context-label': 'Change Tarn folder',
        onclick: () => change(),
      },
      ['Change folder'],
    ),
  ]);
  folder_button_wanted = true;
  apply_folder_button();
}

export function set_folder_button_enabled(enabled) {
  folder_button_wanted = enabled;
  apply_folder_button();
}

const STATUS_LINKS = [
  { id: 'status-tarn-website', site: 'tarn', label: 'Open Tarn website' },
  { id: 'status-website', site: 'memory', label: 'Open Ostrel website' },
  { id: 'status-qvl-website', site: 'qvlOstrel', label: 'Open QVL Ostrel page' },
];

// A box with an arrow leaving its corner.
function external_link_glyph() {
  return svg_element(
    'svg',
    {
      class: 'external-glyph',
      viewBox: '0 0 12 12',
      width: '12',
      height: '12',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '1.4',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    [
      svg_element('path', { d: 'M9.5 7v2.5a1 1 0 0 1-1 1h-6a1 1 0 0 1-1-1v-6a1 1 0 0 1 1-1H5' }),
      svg_element('path', { d: 'M7.5 1.5h3v3M10.5 1.5 5.5 6.5' }),
    ],
  );
}

export function wire_status_links() {
  for (const { id, site, label } of STATUS_LINKS) {
    const link = document.getElementById(id);
    if (!link) continue;
    link.setAttribute('data-context-action', 'global');
    link.setAttribute('data-context-label', label);
    link.addEventListener('click', (event) => {
      event.preventDefault();
      invoke_command('open_website', { site }).catch(() => {
        window.open(link.href, '_blank', 'noopener,noreferrer');
      });
    });
    if (site === 'memory') link.append(external_link_glyph());
  }
}
