#!/usr/bin/env bash
# Builds the example host and the demo checkpoint in build/demo, then runs
# the host on that checkpoint with the sample tools. Each argument is one
# input line (default: one request). The demo weights are random, not a
# trained model: the calls are well formed and valid for the tools'
# schemas, not sensible.
set -eu
cd "$(dirname "$0")/../.."
mkdir -p build
# Configured once; the build itself re-runs CMake when a CMake file changed.
if [ ! -f build/demo/build.ninja ]; then
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=OFF >build/demo.configure.log 2>&1 \
    || { cat build/demo.configure.log; rm -f build/demo/build.ninja; exit 1; }
fi
cmake --build build/demo --target tarvex_host tarvex_demo_checkpoint
build/demo/tarvex_demo_checkpoint build/demo/demo.zolt
[ $# -eq 0 ] && set -- "turn on the kitchen lights"
printf '%s\n' "$@" | build/demo/tarvex_host --model build/demo/demo.zolt --tools tools/demo/tools.json \
  --cache build/demo/tools.cache
