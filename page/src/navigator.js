// The one navigator of the page: every screen module registers its entry
// points here under a name, and a screen that leads to another asks for it by
// that name, so that no screen module imports another.
//
// It also keeps the page's one rule for answers that come back late: a flow
// (a deletion, a load, a check, a start...) takes a token when it begins, and
// a continuation that runs after a command's answer may change the screen only
// while its token is current: the screen the flow began on is still the one
// shown (every screen change makes the tokens handed out before it stale) and
// no live run holds the page's screen. While a run is live its screen is the
// page's screen: no screen is shown over it until the run's own flow lets go
// of it (its end, a confirmed cancel). Dialogs may still open over it.
//
// The rule is kept here, in the token: whatever an answer opens, a screen
// (token.show) or a dialog (token.dialog), goes through the token of the flow
// that asked, which decides. A continuation never shows a screen itself.

const registered = new Map();
let screen_changes = 0;
let run_holds = false;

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
  // A flow begins on the screen shown now: answers its token, whose current()
  // says whether the flow may still change the screen.
  begin_flow() {
    const began_at = screen_changes;
    const current = () => began_at === screen_changes && !run_holds;
    return {
      current,
      // Shows the flow's next screen (show() puts it up) only while the token
      // is current; answers whether it did.
      show(show) {
        if (!current()) return false;
        show();
        return true;
      },
      // Opens a dialog that an answer brings (open() opens it over whatever
      // stands). with_screen, when given, opens it together with the flow's
      // next screen instead, which it may do only while the token is current.
      dialog(open, with_screen = null) {
        if (with_screen && current()) with_screen();
        else open();
      },
    };
  },
  // Whether another screen may be shown now (no live run holds the screen).
  may_change_screen() {
    return !run_holds;
  },
  // Notes that another screen now stands in the screen area.
  note_screen_change() {
    screen_changes += 1;
  },
  // The live run takes the page's screen (true) or lets go of it (false).
  hold_for_run(holds) {
    run_holds = holds;
  },
};
