#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds hardenix and runs every test: the Release build (gcc, as packages are built) with the
# try-it tour, the same tests under AddressSanitizer + UBSan (a report fails the run), the tests
# of threaded code under ThreadSanitizer, then each fuzzer for a bounded time. Ends with the
# time of each stage and "N passed, N failed" over all ctest results, and a non-zero status on
# any failure. Run as root from anywhere.
#
# The tests mostly wait on buses and processes, so each test stage runs beside the next build:
# ASan tests beside the TSan build, then the fuzzers and the TSan tests beside the rest of it
# and the Release build. The builds follow one another without waiting for tests (the compile
# time is the run's critical path); the sanitizer test stages follow one another, so that one at
# a time runs beside a build. Only the Release tests and the tour follow the last build, with
# the benchmarks' build beside them: those tests mostly wait, and nothing the tests run needs the
# benchmarks. Every build tree is private to root (mode 0700), like a clone under /root or
# mktemp -d: the tests that run code as nobody must not rely on reaching the build.
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${HARDENIX_FUZZ_SECONDS:-20}
JOBS=${HARDENIX_JOBS:-2}             # compile jobs
TEST_JOBS=${HARDENIX_TEST_JOBS:-6}   # tests run side by side (they mostly wait on buses)
# The Release tests run last, with nothing beside them: two more at once.
LAST_TEST_JOBS=$((TEST_JOBS + 2))
started=$SECONDS
# Each stage appends "time NAME SECONDS", "counts PASSED FAILED" or "problem TEXT" here: stages
# that run in the background report through this file.
results=$(mktemp)
# The suppressions must be readable by test children that run as nobody, wherever the
# checkout lies.
tsan_suppressions=$(mktemp --suffix=.supp)
trap 'rm -f "$results" "$tsan_suppressions"' EXIT
cp tests/support/tsan.supp "$tsan_suppressions" && chmod 0644 "$tsan_suppressions"

step() { printf '\n==== %s\n' "$*"; }
problem() { echo "problem $*" >>"$results"; }

# timed NAME COMMAND... : runs COMMAND and records how long it took.
timed() {
  local name=$1 start=$SECONDS status
  shift
  "$@"
  status=$?
  echo "time $name $((SECONDS - start))" >>"$results"
  return $status
}

# configure DIR CMAKE-ARGS... : configures DIR (mode 0700), output in DIR/configure.log; false
# when it fails.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir" && chmod 0700 "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; problem "configure failed: $dir"; return 1; }
}

# The compilers and the linker allocate hundreds of megabytes each and touch every page once,
# and in a virtual machine each page fault is dear. With glibc's malloc asking for transparent
# huge pages (where the kernel's mode gives them on request), a clang compile faults about 85 %
# less, and the ASan and TSan trees build with 14 % and 20 % less CPU. gcc maps its own memory
# and is unaffected. Only the builds get it: the tests measure the daemon's memory as users
# will run it.
build_tunables=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1

# build DIR TARGET... : builds the targets in the configured DIR; false when it fails.
build() {
  local dir=$1
  shift
  GLIBC_TUNABLES=$build_tunables cmake --build "$dir" -j"$JOBS" --target "$@" ||
    { problem "build failed: $dir"; return 1; }
}

# run_ctest DIR NAME JOBS [CTEST-ARGS...] : runs the tests in DIR (those CTEST-ARGS select), JOBS
# at once, into DIR/NAME.log and records their counts.
run_ctest() {
  local dir=$1 log=$1/$2.log jobs=$3
  shift 3
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" >"$log" 2>&1
  local status=$?
  # "97% tests passed, 1 tests failed out of 34"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$summary" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    echo "counts $((t - f)) $f" >>"$results"
  fi
  [ "$status" -eq 0 ] || problem "tests failed in $dir (see $log)"
  return "$status"
}

# show_ctest DIR [NAME] : prints the outcome of the tests logged in DIR/NAME.log (ctest.log), in
# full when something failed.
show_ctest() {
  local log=$1/${2:-ctest}.log
  step "tests in $1${2:+ ($2)}"
  if grep -q '^100% tests passed' "$log"; then
    grep -E '^100% tests passed|^Total Test time' "$log"
  else
    cat "$log"
  fi
}

# The README's try-it command on the Release build, without the wait for the daemon's idle
# exit (the end-to-end tests cover that exit).
tour() {
  if HARDENIX_TRY_NO_IDLE_WAIT=1 bash scripts/try.sh </dev/null >build/try.log 2>&1; then
    return 0
  fi
  problem "the try-it tour failed (see build/try.log)"
  return 1
}

show_tour() {
  step "try-it tour (scripts/try.sh)"
  if grep -q '^problem the try-it tour' "$results"; then tail -n 60 build/try.log; else tail -n 4 build/try.log; fi
}

# after PID COMMAND... : runs COMMAND once the process PID (a sibling, not a child) has ended.
after() {
  local pid=$1
  shift
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 1; done
  "$@"
}

# run_fuzzers DIR : runs every fuzzer that DIR built, one after the other, each for a bounded
# time; the output goes to DIR/fuzzers.log.
run_fuzzers() {
  local dir=$1 fuzzer found=0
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
      problem "fuzzer $name found a problem (see $dir/$name.log)"
    fi
  done >"$dir/fuzzers.log"
  [ "$found" -eq 1 ] || problem "no fuzzers were built in $dir"
}

step "dependencies"
bash scripts/install-deps.sh || problem "dependency installation failed"

# Every tree is a unity build (CMake joins each target's sources into one): a library's sources
# share most of their headers and template instantiations, and compiling them once roughly
# halves the time (gcc's Release build of the libraries and programs: 63 CPU-seconds against
# 128 source by source). A developer's own build (`cmake -S . -B build`) still compiles every
# source on its own, and so does a packager's. The test programs are unity builds in every tree
# (tests/test_compile.cmake).
#
# Release: gcc builds the libraries and programs in build/, at -O2 as Debian's dpkg-buildflags
# build packages (CMake's -O3 for Release compiles them in about 10% more time). Their tests are
# built by clang in build-release-tests/, against build/'s libraries, and run build/'s daemon
# and hardenixctl (HARDENIX_TESTS_AGAINST): gcc takes twice clang's time over the test programs
# (about 200 CPU-seconds against 105), and what those tests check is the build that is shipped.
# Of the test code, build/ compiles only the tour's sandbox and its support library: too few
# sources to gain from precompiling the tests' shared header (16 CPU-seconds without, 20 with).
#
# ASan+UBSan: one clang build serves the sanitizer pass and the fuzzers: libFuzzer needs clang,
# and a second sanitizer build would double the compile time. Line tables only (-g1): reports
# still name function, file and line, and compiling and linking take less.
#
# ThreadSanitizer: the code under test is built at -O1 (it runs about 25% faster than at -O0),
# the tests' own code at -O0; clang compiles this tree in about 60% of gcc's time.
#
# The three are configured at once, before any build: a configure step uses one core for about
# ten seconds, and the first build's would otherwise leave the other core idle. The Release
# tests' tree needs build/ configured first, and is configured beside the ASan build.
step "configure build-asan/, build-tsan/, build/"
configure_started=$SECONDS
CC=clang CXX=clang++ configure build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
  -DHARDENIX_TESTS=ON -DHARDENIX_SANITIZE=address -DHARDENIX_FUZZ=ON -DCMAKE_UNITY_BUILD=ON &
asan_configure=$!
CC=clang CXX=clang++ configure build-tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DHARDENIX_TESTS=ON -DHARDENIX_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON &
tsan_configure=$!
configure build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DHARDENIX_TESTS=ON -DCMAKE_UNITY_BUILD=ON -DHARDENIX_TEST_PCH=OFF &
release_configure=$!
wait "$asan_configure"
asan_configured=$?
wait "$tsan_configure"
tsan_configured=$?
wait "$release_configure"
release_configured=$?
echo "time configure $((SECONDS - configure_started))" >>"$results"
if [ "$release_configured" -eq 0 ]; then
  CC=clang CXX=clang++ configure build-release-tests -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DHARDENIX_TESTS=ON \
    "-DHARDENIX_TESTS_AGAINST=$PWD/build" &
  release_tests_configure=$!
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
step "ASan+UBSan build (build-asan/)"
[ "$asan_configured" -eq 0 ] && timed "asan-build" build build-asan hardenix-tests
asan_built=$?
if [ "$asan_built" -eq 0 ]; then
  timed "asan-tests" run_ctest build-asan ctest "$TEST_JOBS" &
  asan_tests=$!
  # The fuzzers use the same tree, one core, once the tests are done with it.
  after "$asan_tests" timed "fuzzers" run_fuzzers build-asan &
  fuzzers=$!
fi

# The tests of threaded code under ThreadSanitizer (the test binaries marked single-threaded
# are left out). The programs the tests start (the daemon, hardenixctl, test children) are this
# build's too and get the same options, so a race report anywhere fails the test that saw it.
# The suppressions cover races inside system libraries only.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_suppressions
step "ThreadSanitizer build (build-tsan/)"
[ "$tsan_configured" -eq 0 ] && timed "tsan-build" build build-tsan hardenix-tests
tsan_built=$?
if [ "$tsan_built" -eq 0 ]; then
  after "${asan_tests:-}" timed "tsan-tests" run_ctest build-tsan ctest "$TEST_JOBS" &
  tsan_tests=$!
fi

# The Release trees last: their tests take the least time, so the run ends soonest after the
# last build. build/ builds the programs, the man pages, the try-it tour's sandbox and the
# framework's installed libraries (what the install tests install). Four kinds
# of test run while the rest of the tests build: those that wait for the daemon's one-minute
# idle exit (label idle-exit), which need little CPU, the install tests (label install), which
# need nothing but build/ and would otherwise hold the end of the run for half a minute, the
# installed daemon under the real systemd (label systemd, a boot of their own each, about a
# second apiece; not in the sanitizer trees, whose runtimes the unit's sandbox refuses), and the
# Ansible module's playbooks against the sandbox (label ansible, half a minute of mostly waiting).
early_tests='idle-exit|install|systemd|ansible'
release_build() {
  build build hardenix-daemon hardenixctl hardenix-man hardenix-sandbox hardenix-framework ||
    return 1
  wait "$release_tests_configure" || return 1
  build build-release-tests e2e_idle_test systemd_test hardenix-sandbox || return 1
  timed "release-early-tests" run_ctest build-release-tests ctest-early "$TEST_JOBS" \
    -L "$early_tests" &
  release_early_tests=$!
  build build-release-tests hardenix-tests
}
step "Release build (build/, then its tests in build-release-tests/)"
[ "$release_configured" -eq 0 ] && timed "release-build" release_build
release_built=$?
if [ -n "${asan_tests:-}" ]; then
  wait "$asan_tests"
  show_ctest build-asan
fi
if [ -n "${tsan_tests:-}" ]; then
  wait "$tsan_tests"
  show_ctest build-tsan
fi
if [ "$release_built" -eq 0 ]; then
  # The benchmarks (bench/, built so that they cannot rot) are the rest of the tree's programs.
  timed "bench-build" build build-release-tests all >build-release-tests/bench-build.log 2>&1 &
  bench_build=$!
  timed "release-tests" run_ctest build-release-tests ctest "$LAST_TEST_JOBS" -LE "$early_tests"
  show_ctest build-release-tests
  timed "tour" tour
  show_tour
fi
if [ -n "${release_early_tests:-}" ]; then
  wait "$release_early_tests"
  show_ctest build-release-tests ctest-early
fi
if [ -n "${bench_build:-}" ]; then
  wait "$bench_build" || tail -n 60 build-release-tests/bench-build.log
fi
if [ -n "${fuzzers:-}" ]; then
  wait "$fuzzers"
  step "fuzzers (${FUZZ_SECONDS}s each)"
  cat build-asan/fuzzers.log
fi

step "summary"
grep '^problem ' "$results" | sed 's/^problem /FAILED: /'
times=
for stage in configure asan-build asan-tests fuzzers tsan-build tsan-tests release-build release-early-tests \
  release-tests tour bench-build; do
  took=$(awk -v stage="$stage" '$1 == "time" && $2 == stage { print $3 }' "$results")
  [ -z "$took" ] || times+="${times:+, }$stage ${took}s"
done
echo "stage times: $times; total $((SECONDS - started))s"
read -r passed failed < <(awk '$1 == "counts" { p += $2; f += $3 } END { print p + 0, f + 0 }' "$results")
echo "$passed passed, $failed failed"
! grep -q '^problem ' "$results" && [ "$failed" -eq 0 ]
