#!/usr/bin/env bash
# The main job: builds the kit and runs the sample client program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ -x scripts/main-job.sh ]; then
  exec bash scripts/main-job.sh build
fi
echo "built: $(ls build/src/lib/kelvor/*/lib*.so | xargs -n1 basename | tr '\n' ' ')"
