#!/usr/bin/env bash
# Builds everything and runs every test (C++ unit tests, page tests, end-to-end
# tests under Xvfb). Exits non-zero on any failure.
#
# Every test must pass on its first try, except the user journeys (label
# `journey`): they drive a real WebKit window through WebDriver, whose session
# now and then stops answering on this kind of machine, so a journey that
# fails runs once more. The end of the output names every journey that needed
# its second try, with why the first one failed, and closes with the line
# "N passed, N failed" over every test run.
#
# Under CI=true (.ci/run) warnings are errors, and the sanitizer build (the
# debug preset: address and undefined-behaviour sanitizers) is built too and
# runs the unit-labelled tests.
#
# Arguments go to every ctest call (e.g. `scripts/test.sh -L unit`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
cmake --preset release -DTARN_WERROR="$werror" >/dev/null
cmake --build --preset release

results=build/release/test-results
rm -rf "$results" build/debug/test-results
mkdir -p "$results"
results_of() { /usr/bin/python3 scripts/test-results.py "$@"; }
broken=()  # ctest runs that failed without naming a failed test
run_ctest() {  # PRESET NAME ARGS...: the results land in <build folder>/test-results/NAME.{xml,log}
  local preset=$1 name=$2 code=0
  shift 2
  ctest --preset "$preset" --output-junit "test-results/$name.xml" "$@" 2>&1 |
    tee "build/$preset/test-results/$name.log" || code=$?
  if ((code != 0)) && [[ -z "$(results_of failed "build/$preset/test-results/$name.xml")" ]]; then
    broken+=("ctest --preset $preset ($name) ended with code $code")
  fi
}

run_ctest release suite -LE journey "$@"
run_ctest release journeys -L journey "$@"
mapfile -t retried < <(results_of failed "$results/journeys.xml")
release_results=("$results/suite.xml" "$results/journeys.xml")
if ((${#retried[@]} > 0)); then
  pattern=$(printf '%s\n' "${retried[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd'|')
  echo "Running once more the journeys that failed: ${retried[*]}"
  run_ctest release journeys-retry -L journey -R "^($pattern)\$" "$@"
  release_results+=("$results/journeys-retry.xml")
fi
read -r passed failed < <(results_of tally "${release_results[@]}")
failed_names=$(results_of failed "$results/suite.xml")
if ((${#retried[@]} > 0)); then
  failed_names+=$'\n'$(results_of failed "$results/journeys-retry.xml" | sed 's/$/ (on both tries)/')
fi

if [[ "${CI:-}" == "true" ]]; then
  cmake --preset debug -DTARN_WERROR=ON >/dev/null
  cmake --build --preset debug
  mkdir -p build/debug/test-results
  run_ctest debug sanitizers -L unit
  read -r more_passed more_failed < <(results_of tally build/debug/test-results/sanitizers.xml)
  passed=$((passed + more_passed))
  failed=$((failed + more_failed))
  failed_names+=$'\n'$(results_of failed build/debug/test-results/sanitizers.xml | sed 's/$/ (sanitizer build)/')
fi

echo
if ((${#retried[@]} == 0)); then echo "Retried: none"; fi
for name in "${retried[@]}"; do
  echo "Retried: $name — first failure: $(results_of reason "$results/journeys.xml" "$results/journeys.log" "$name")"
done
grep -v '^$' <<<"$failed_names" | sed 's/^/Failed: /' || true
for problem in "${broken[@]}"; do echo "Failed: $problem"; done
failed=$((failed + ${#broken[@]}))
echo "$passed passed, $failed failed"
((failed == 0))
