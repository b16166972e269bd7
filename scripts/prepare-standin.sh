#!/usr/bin/env bash
# prepare-standin.sh DEST: copies the stand-in benchmark (benchmark/) to the
# checkout folder DEST (for example build/workspace/Tarn-2.0) and compiles it
# with the same three steps the GUI's build runs:
#   cmake --preset windows-mingw; cmake --build --preset windows-mingw; build/bin/generate_code
# Quick when DEST already holds a build of the same sources. Never writes
# into the source tree.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "Usage: $0 DEST" >&2
  exit 2
fi
source_dir="$(cd "$(dirname "$0")/.." && pwd)/benchmark"
dest="$(realpath -m -- "$1")"
case "$dest/" in
  "$source_dir"/*) echo "prepare-standin.sh: $dest lies inside $source_dir; choose a folder outside the source tree" >&2; exit 2 ;;
esac
mkdir -p "$dest"

# One preparation at a time per destination.
exec 9>"$dest.lock"
flock 9

fingerprint="$(cd "$source_dir" && find . -path ./build -prune -o -type f -print0 | LC_ALL=C sort -z |
  xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
stamp="$dest/build/.standin-sources"
bin="$dest/build/bin"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ] &&
   [ -x "$bin/tarn" ] && [ -x "$bin/traffic_gen_multiseq.x" ] && [ -x "$bin/ptr_chase" ] &&
   [ -x "$bin/generate_code" ] && [ -f "$bin/tarn_kernels.conf" ]; then
  echo "Stand-in benchmark is up to date in $dest"
  exit 0
fi

tar -C "$source_dir" --exclude=./build -cf - . | tar -C "$dest" -xf -
cd "$dest"
cmake --preset windows-mingw
cmake --build --preset windows-mingw
./build/bin/generate_code
printf '%s\n' "$fingerprint" > "$stamp"
echo "Stand-in benchmark ready in $dest"
