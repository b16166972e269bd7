"""Prints, as JSON, the accessible tree of one program as a screen reader
reads it through AT-SPI: every node's role, name, description, own text
(Text interface), states and the nodes it is described by.

    /usr/bin/python3 atspi_tree.py PROGRAM-NAME

Runs on the session bus of its environment (DBUS_SESSION_BUS_ADDRESS), as
the user the program runs as; the accessibility bus is found through it.
Exits 3 when no program of that name is on the bus (yet).
"""
import json
import sys

import pyatspi

LIMIT = 20000  # nodes: a guard against a tree that never ends


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return ""
    return text.getText(0, -1).replace("\ufffc", " ")


def described_by(node, ids):
    found = []
    for relation in node.getRelationSet() or []:
        if relation.getRelationType() != pyatspi.RELATION_DESCRIBED_BY:
            continue
        for index in range(relation.getNTargets()):
            target = relation.getTarget(index)
            found.append(ids.get(target, None) if target in ids else text_of(target) or target.name)
    return found


def walk(root):
    nodes, order, stack = [], {}, [(root, 0)]
    while stack and len(nodes) < LIMIT:
        node, depth = stack.pop()
        try:
            states = node.getState()
            entry = {
                "depth": depth,
                "role": node.getRoleName(),
                "name": node.name or "",
                "description": node.description or "",
                "text": text_of(node),
                "states": [name for name, state in (("focused", pyatspi.STATE_FOCUSED),
                                                    ("expandable", pyatspi.STATE_EXPANDABLE),
                                                    ("expanded", pyatspi.STATE_EXPANDED),
                                                    ("collapsed", pyatspi.STATE_COLLAPSED),
                                                    ("showing", pyatspi.STATE_SHOWING))
                           if states.contains(state)],
                "attributes": node.getAttributes() or [],
                "_node": node,
            }
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception as error:  # a node gone while read: noted, not fatal
            nodes.append({"depth": depth, "role": "gone", "name": str(error), "description": "", "text": "",
                          "states": [], "attributes": []})
            continue
        order[node] = len(nodes)
        nodes.append(entry)
        stack.extend((child, depth + 1) for child in reversed(children) if child is not None)
    for entry in nodes:
        node = entry.pop("_node", None)
        try:
            entry["describedBy"] = described_by(node, {}) if node is not None else []
        except Exception:  # a node gone since it was read: nothing describes it
            entry["describedBy"] = []
    return nodes


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    apps = [app for app in apps if app is not None and app.name == wanted]
    if not apps:
        names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]
        print(json.dumps({"error": f"no program {wanted!r} on the bus", "programs": names}))
        return 3
    print(json.dumps(walk(apps[0])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
