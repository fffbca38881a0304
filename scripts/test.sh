#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the fuzzers for
# a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

jobs=$(nproc)

# Every test removes the System V semaphore sets it makes (the debug log's):
# where the machine allows, the suite runs in an IPC namespace of its own,
# which must be empty afterwards.
run_suite() {
  local dir=$1
  if unshare --ipc true 2>/dev/null; then
    unshare --ipc bash -c '
      ctest --test-dir "$1" -j"$2" --output-on-failure || exit 1
      left=$(ipcs -s | grep -c "^0x" || true)
      if [ "$left" != 0 ]; then
        ipcs -s
        echo "the tests left $left System V semaphore set(s)" >&2
        exit 1
      fi' run_suite "$dir" "$jobs"
  else
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure
  fi
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
run_suite build

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_FUZZ=ON >/dev/null
cmake --build build-asan -j"$jobs"
run_suite build-asan

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh build-asan
fi
