#!/usr/bin/env bash
# Builds everything and runs every test (C++ unit tests, page tests, end-to-end
# tests under Xvfb). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release "$@"
