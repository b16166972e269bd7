#!/usr/bin/env bash
# Builds Tarn GUI, prepares a compiled copy of the stand-in benchmark under
# build/ and starts the application on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
workspace="$PWD/build/workspace/Tarn-2.0"
scripts/prepare-standin.sh "$workspace"
export TARN_ROOT="$workspace"
exec build/release/app/tarn-gui "$@"
