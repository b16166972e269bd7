// What the page holds about the backend between screens: the last
// environment answer and the last system report. Memory only.

export let page_environment = null;
export let page_system_report = null;

// Stores an `environment` answer.
export function store_environment(answer) {
  page_environment = answer;
}

export function hold_system_report(report) {
  page_system_report = report;
}

// The next boot step then checks the machine again.
export function forget_system_report() {
  page_system_report = null;
}

// The page counts as macOS when its user agent says "Mac".
export function page_is_macos() {
  return /mac/i.test(navigator.userAgent);
}
