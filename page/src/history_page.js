// Stand-in for the previous-results browser until it is built: the entry
// point the home screen and the start-up listeners call.

import { feedback_dialog } from './dialogs.js';

export function history_screen() {
  feedback_dialog('Previous results', 'The previous-results browser is not available in this version yet.');
}
