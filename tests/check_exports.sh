#!/usr/bin/env bash
# check_exports.sh LIB.so LIB.def [pending,names]
# The library's dynamic symbol table must define exactly the .def's names.
set -euo pipefail
lib=$1 def=$2 pending=${3:-}

# The .def ordinals must run 1, 2, ... N in file order.
awk '/^EXPORTS/{on=1;next} on && NF {n++; if ($2 != "@" n) {print "ordinal out of order: " $0; bad=1}} END{exit bad}' "$def"

expected=$(awk '/^EXPORTS/{on=1;next} on && NF {print $1}' "$def" | grep -vxF -f <(tr ',' '\n' <<<"$pending" | sed '/^$/d') || true)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ {print $3}' | sed 's/@.*//')
if diff <(sort <<<"$expected") <(sort <<<"$actual"); then
  echo "exports of $(basename "$lib") match $(basename "$def")"
else
  echo "exports of $(basename "$lib") differ from $(basename "$def") (< missing, > extra)"
  exit 1
fi
