#!/usr/bin/env bash
# Builds everything and runs every test (C++ unit tests, page tests, end-to-end
# tests under Xvfb). Exits non-zero on any failure.
#
# Under CI=true (.ci/run) warnings are errors, and the sanitizer build (the
# debug preset: address and undefined-behaviour sanitizers) is built too and
# runs the unit-labelled tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
cmake --preset release -DTARN_WERROR="$werror" >/dev/null
cmake --build --preset release
# A test that fails is run once more before the run counts as failed: the
# user journeys drive a real WebKit window through WebDriver, whose session
# now and then stops answering on this kind of machine.
ctest --preset release --repeat until-pass:2 "$@"
if [[ "${CI:-}" == "true" ]]; then
  cmake --preset debug -DTARN_WERROR=ON >/dev/null
  cmake --build --preset debug
  ctest --preset debug -L unit
fi
