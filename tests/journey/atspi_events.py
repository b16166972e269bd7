"""Prints, one JSON line each, what a screen reader hears of one program's
changes through AT-SPI: the nodes added to the tree (with the text they
carry), text inserted into a node, and value changes of progress bars.

    /usr/bin/python3 atspi_events.py PROGRAM-NAME

Each line is {"type", "text", "time", "live"} with the wall-clock time the
event arrived (seconds); live is the politeness of the live region a node was
added to ("polite", "assertive"), which makes the node an announcement, or
null. Prints {"listening": true} once its listeners stand. Runs
on the session bus of its environment (DBUS_SESSION_BUS_ADDRESS), as the
user the program runs as, until it is ended; atspi_tree.py lies beside it.
"""
import json
import sys
import time

import pyatspi

from atspi_tree import text_of

DEPTH = 4  # levels of an added node whose text is read with it


def carried(node, depth=0):
    """The text of an added node and of its first levels, as one line."""
    if node is None:
        return ""
    parts = [node.name or "", text_of(node)]
    if depth < DEPTH:
        parts += [carried(node.getChildAtIndex(i), depth + 1) for i in range(min(node.childCount, 20))]
    return " ".join(part for part in parts if part).strip()


def live_of(node):
    """The politeness of a live region node, or None."""
    try:
        pairs = dict(item.split(":", 1) for item in node.getAttributes() if ":" in item)
    except Exception:  # a node gone while read
        return None
    live = pairs.get("live") or pairs.get("container-live")
    return live if live in ("polite", "assertive") else None


def main():
    wanted = sys.argv[1]

    def heard(event):
        arrived = time.time()
        try:
            app = event.source.getApplication()
            if app is None or app.name != wanted:
                return
            kind = str(event.type)
            live = None
            if kind.startswith("object:children-changed:add"):
                text = carried(event.any_data)
                live = live_of(event.source)
            elif kind.startswith("object:text-changed:insert"):
                text = str(event.any_data or "")
            elif kind.startswith("object:value-changed") or kind.startswith("object:property-change:accessible-value"):
                text = str(event.source.queryValue().currentValue)
            else:
                return
        except Exception as error:  # a node gone while read: noted, not fatal
            kind, text, live = "gone", str(error), None
        print(json.dumps({"type": kind, "text": text, "time": arrived, "live": live}), flush=True)

    pyatspi.Registry.registerEventListener(heard, "object:children-changed", "object:text-changed",
                                           "object:value-changed", "object:property-change:accessible-value")
    print(json.dumps({"listening": True}), flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
