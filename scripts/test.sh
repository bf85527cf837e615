#!/usr/bin/env bash
# Builds hardenix and runs every test: the Release build, the same tests under
# AddressSanitizer + UBSan (a report fails the run), the same tests under ThreadSanitizer,
# then each fuzzer for a bounded time. Ends with "N passed, N failed"
# over all ctest results and a non-zero status on any failure. Run as root from anywhere.
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${HARDENIX_FUZZ_SECONDS:-20}
JOBS=${HARDENIX_JOBS:-2}               # compile jobs
TEST_JOBS=${HARDENIX_TEST_JOBS:-2}     # tests run side by side (they mostly wait on buses)
passed=0
failed=0
problems=()

step() { printf '\n==== %s\n' "$*"; }

# configure_and_build DIR CMAKE-ARGS... : configure and build DIR; false when either fails.
configure_and_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j"$JOBS"
}

# run_ctest DIR : runs the tests in DIR and adds their counts to the totals.
run_ctest() {
  local dir=$1 log
  log=$(mktemp)
  ctest --test-dir "$dir" -j"$TEST_JOBS" --output-on-failure 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  # "97% tests passed, 1 tests failed out of 34"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [ -n "$summary" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  [ "$status" -eq 0 ] || problems+=("tests failed in $dir")
}

# test_build DIR CMAKE-ARGS... : one full configure, build and test pass.
test_build() {
  local dir=$1
  step "build and test: $dir"
  if configure_and_build "$@"; then
    run_ctest "$dir"
  else
    problems+=("build failed: $dir")
  fi
}

# run_fuzzers DIR : runs every fuzzer that DIR built, each for a bounded time.
run_fuzzers() {
  local dir=$1 fuzzer found=0
  step "fuzzers (${FUZZ_SECONDS}s each)"
  for fuzzer in "$dir"/fuzz/*; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
    found=1
    local name corpus
    name=$(basename "$fuzzer")
    corpus=$dir/corpus/$name
    mkdir -p "$corpus"
    echo "-- $name"
    if "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/crash-$name-" "$corpus" >"$dir/$name.log" 2>&1; then
      tail -n 1 "$dir/$name.log"
    else
      tail -n 40 "$dir/$name.log"
      problems+=("fuzzer $name found a problem (see $dir/$name.log)")
    fi
  done
  [ "$found" -eq 1 ] || problems+=("no fuzzers were built in $dir")
}

step "dependencies"
bash scripts/install-deps.sh || problems+=("dependency installation failed")

test_build build -DCMAKE_BUILD_TYPE=Release -DHARDENIX_TESTS=ON

# The README's try-it command, on the build above: the whole tour in a sandbox.
step "try-it tour (scripts/try.sh)"
if bash scripts/try.sh </dev/null >build/try.log 2>&1; then
  tail -n 4 build/try.log
else
  tail -n 60 build/try.log
  problems+=("the try-it tour failed (see build/try.log)")
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# One clang build serves the sanitizer pass and the fuzzers: libFuzzer needs clang, and a
# second sanitizer build would double the compile time.
CC=clang CXX=clang++ test_build build-asan -DCMAKE_BUILD_TYPE=Debug -DHARDENIX_TESTS=ON \
  -DHARDENIX_SANITIZE=address -DHARDENIX_FUZZ=ON

# The whole suite again under ThreadSanitizer (gcc, like the first build). The programs the
# tests start (the daemon, hardenixctl, test children) are this build's too and get the same
# options, so a race report anywhere fails the test that saw it. The suppressions cover races
# inside system libraries only. -O1 -g1 (line tables: reports still name function, file and
# line) builds this tree in about 80% of the time of plain Debug and runs it about 25% faster.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp \
  test_build build-tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DHARDENIX_TESTS=ON -DHARDENIX_SANITIZE=thread

run_fuzzers build-asan

step "summary"
for p in "${problems[@]}"; do echo "FAILED: $p"; done
echo "$passed passed, $failed failed"
[ ${#problems[@]} -eq 0 ] && [ "$failed" -eq 0 ]
