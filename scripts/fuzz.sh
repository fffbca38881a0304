#!/usr/bin/env bash
# fuzz.sh <build dir> [seconds]
# Runs every libFuzzer target of the build (<build dir>/fuzz/*_fuzzer), side
# by side, for a bounded time each (default 60 s, or FUZZ_SECONDS), starting
# from its seed corpus <name>_seeds/. Fails when a fuzzer reports a finding;
# the input that caused it is kept in <build dir>/fuzz/findings/.
set -euo pipefail
build=$(cd "${1:?usage: fuzz.sh <build dir> [seconds]}" && pwd)
seconds=${2:-${FUZZ_SECONDS:-60}}

mapfile -t fuzzers < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x 2>/dev/null | sort)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzzers in $build/fuzz (configure with clang and -DKV_BUILD_FUZZ=ON)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$build/fuzz/findings

declare -A pid_of
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name/corpus"
  seeds=()
  [ -d "$build/fuzz/${name}_seeds" ] && seeds=("$build/fuzz/${name}_seeds")
  # The fresh corpus dir comes first: libFuzzer adds new inputs there and
  # leaves the seeds as they are.
  # The code under test may write to standard output and error (the
  # certificate readers do, for every file they refuse); libFuzzer keeps its
  # own report.
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$work/$name/" "$work/$name/corpus" "${seeds[@]}" >"$work/$name/log" 2>&1 &
  pid_of[$name]=$!
done

failed=0
for name in "${!pid_of[@]}"; do
  if wait "${pid_of[$name]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | awk '{print $2}')
    echo "fuzz: $name ran ${seconds}s without a finding (${runs:-?} inputs)"
  else
    failed=1
    echo "fuzz: $name FOUND A FAULT" >&2
    tail -n 60 "$work/$name/log" >&2
    mkdir -p "$findings"
    find "$work/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
      -exec cp {} "$findings/" \;
    echo "fuzz: inputs kept in $findings" >&2
  fi
done
exit "$failed"
