#!/usr/bin/python3
"""The layering rules, checked on the sources.

1. Only src/platform/ includes operating-system or window-system headers
   (unistd.h, fcntl.h, sys/..., GTK, WebKit, GLib...); the program's own
   glue in app/ and the build tools in tools/ do not either.
2. A folder under src/ includes only itself and the folders below it, so no
   two folders include each other.

Prints every breach as path:line and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])

OS_HEADER = re.compile(
    r'#\s*include\s*[<"]('
    r'unistd\.h|fcntl\.h|poll\.h|dirent\.h|pthread\.h|signal\.h|spawn\.h|strings\.h|termios\.h|dlfcn\.h|'
    r'sys/[^>"]+|linux/[^>"]+|gtk/[^>"]+|gdk/[^>"]+|webkit2?/[^>"]+|glib[^>"]*|gio/[^>"]+|libsoup/[^>"]+|X11/[^>"]+'
    r')[>"]')
PROJECT_INCLUDE = re.compile(r'#\s*include\s*"([a-z_]+)/')

# What each folder may include besides itself: the folders below it.
BELOW = {
    "core": set(),
    "platform": {"core"},
    # The embedded files (the page, shell/) and their lookup.
    "assets": {"core"},
    "paths": {"core", "platform"},
    "process": {"core", "platform"},
    "state": {"paths", "process", "core", "platform"},
    "measurements": {"core", "platform"},
    "metrics": {"measurements", "state", "paths", "process", "core", "platform"},
}
BELOW["exports"] = BELOW["metrics"] | {"metrics"}
BELOW["secure_export"] = BELOW["exports"]
# Setup reads no measurement files: it takes what it needs through metrics.
BELOW["setup"] = (BELOW["exports"] | {"exports", "secure_export"}) - {"measurements"}
BELOW["live"] = BELOW["setup"] | {"setup", "measurements"}
BELOW["runner"] = BELOW["live"] | {"live"}
BELOW["main"] = BELOW["runner"] | {"runner"}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}


def sources(folder):
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def main():
    breaches = []
    for top in ("src", "app", "tools"):
        for path in sources(ROOT / top):
            relative = path.relative_to(ROOT)
            parts = relative.parts
            folder = parts[1] if top == "src" and len(parts) > 2 else None
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                if folder != "platform" and (m := OS_HEADER.search(line)):
                    breaches.append(f"{relative}:{number}: includes the system header {m.group(1)} outside src/platform")
                if folder and (m := PROJECT_INCLUDE.search(line)):
                    target = m.group(1)
                    if target == folder or target not in BELOW:
                        continue
                    if folder not in BELOW:
                        breaches.append(f"{relative}:{number}: src/{folder} is not a known layer")
                    elif target not in BELOW[folder]:
                        breaches.append(f"{relative}:{number}: src/{folder} includes src/{target}, which is not below it")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
