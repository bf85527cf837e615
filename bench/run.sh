#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the benchmark and the daemon in a Release tree and runs them: reference server and
# daemon alternately on one private bus, every figure with the ratio daemon/reference.
# Needs root (private mount namespaces). Extra arguments go to the driver, e.g. --rounds 5.
# With --clients first, it runs the client bench (hardenix-bench-clients) instead.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${HARDENIX_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
program=hardenix-bench
limit=600
if [ "${1:-}" = --clients ]; then
  program=hardenix-bench-clients
  limit=900
  shift
fi
cmake --build "$build" -j2 --target "$program"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "source: $(git -C "$src" rev-parse --short HEAD) $(git -C "$src" status --short lib pkg cmd | wc -l) uncommitted file(s) in lib pkg cmd"
exec timeout "$limit" "$build/bin/$program" "$@"
