#!/usr/bin/env bash
# Builds and runs every configuration: native release (and benchmarks built,
# and the installed tree checked with two consumer projects),
# native ASan+UBSan, ThreadSanitizer over every suite that can start a thread,
# AArch64 under qemu with and without dot-product, and short libFuzzer runs.
# Usage: ./test.sh [release] [asan] [tsan] [aarch64] [fuzz]   (default: all)
# FUZZ_SECONDS sets each fuzz run's length (default 20); FUZZ_SEED fixes the
# seed of every run (default: a fresh one per run, printed).
set -u
cd "$(dirname "$0")"
root=$(pwd)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(release asan tsan aarch64 fuzz)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0
failed=0
report=()

note() { printf '\n=== %s ===\n' "$*"; }

# The locale test needs a comma-decimal locale. .ci/run installs one; where
# none is installed, one is built under build/locales for the test runs.
comma_locale() {
  locale -a 2>/dev/null | grep -qiE '^(de_DE|fr_FR)\.utf-?8$' && return
  command -v localedef >/dev/null || return
  mkdir -p build/locales
  [ -d build/locales/de_DE.UTF-8 ] || localedef -i de_DE -f UTF-8 build/locales/de_DE.UTF-8 >/dev/null 2>&1 || return
  export LOCPATH="$root/build/locales"
}
mkdir -p build
comma_locale

# configure+build; $1 = dir, rest = cmake args
build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DTARVEX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

# runs ctest in $1 and adds its counts
run_ctest() {
  local dir=$1 name=$2 out
  out=$(cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1)
  local rc=$?
  printf '%s\n' "$out"
  local line p f t
  line=$(printf '%s\n' "$out" | grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    p=$((t - f))
  else
    p=0; f=1
  fi
  [ $rc -ne 0 ] && [ "$f" -eq 0 ] && f=1
  passed=$((passed + p)); failed=$((failed + f))
  report+=("$name: $p passed, $f failed")
}

stage_fail() { failed=$((failed + 1)); report+=("$1: build failed"); }

# Installs the release build under a temporary prefix and builds two
# consumers against it: one with find_package(tarvex), one with pkg-config,
# whose program must start both through LD_LIBRARY_PATH and through an rpath
# from the libdir pkg-config names. Every step is checked on its own: set -e
# does nothing in a subshell whose status is tested.
install_check() {
  local prefix work pc libdir flags rc=0
  prefix=$(mktemp -d) work=$(mktemp -d)
  (
    cmake --install build/release --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
    [ "$(cd "$prefix" && find . -path ./lib -prune -o -type f -print | sort)" = "./include/tarvex.h" ] \
      || { echo "installed headers:"; find "$prefix" -type f; exit 1; }
    cmake -S tests/api/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" \
      || { cat "$work/configure.log"; exit 1; }
    cmake --build "$work/cmake" || exit 1
    "$work/cmake/consumer" || { echo "find_package consumer failed"; exit 1; }
    pc=$(find "$prefix" -name tarvex.pc)
    [ -n "$pc" ] || { echo "no tarvex.pc installed"; exit 1; }
    export PKG_CONFIG_PATH=$(dirname "$pc")
    libdir=$(pkg-config --variable=libdir tarvex) || exit 1
    flags=$(pkg-config --cflags --libs tarvex) || exit 1
    cc -std=c11 -Wall -Wextra -Werror tests/api/consumer/consumer.c $flags -o "$work/pc_consumer" || exit 1
    LD_LIBRARY_PATH=$libdir "$work/pc_consumer" || { echo "pkg-config consumer failed with LD_LIBRARY_PATH"; exit 1; }
    cc -std=c11 -Wall -Wextra -Werror tests/api/consumer/consumer.c $flags -Wl,-rpath,"$libdir" \
      -o "$work/pc_consumer_rpath" || exit 1
    env -u LD_LIBRARY_PATH "$work/pc_consumer_rpath" || { echo "pkg-config consumer failed with an rpath"; exit 1; }
  ) || rc=1
  rm -rf "$prefix" "$work"
  if [ $rc -eq 0 ]; then passed=$((passed + 1)); report+=("install: find_package and pkg-config consumers passed")
  else failed=$((failed + 1)); report+=("install: consumers FAILED"); fi
}

for stage in "${stages[@]}"; do
  mkdir -p build
  case $stage in
    release)
      note "native release"
      if build build/release -DCMAKE_BUILD_TYPE=Release -DTARVEX_BENCH=ON; then
        run_ctest build/release release
        note "installed tree: find_package and pkg-config consumers"
        install_check
      else stage_fail release; fi ;;
    asan)
      note "native AddressSanitizer + UndefinedBehaviorSanitizer"
      if build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTARVEX_SANITIZE=address;undefined"; then
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan asan
      else stage_fail asan; fi ;;
    tsan)
      note "native ThreadSanitizer (threaded test folders whole, named suites elsewhere)"
      if build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=thread; then
        TSAN_OPTIONS=halt_on_error=1 run_ctest build/tsan tsan
      else stage_fail tsan; fi ;;
    aarch64)
      note "aarch64 under qemu (-cpu max and -cpu cortex-a53)"
      if build build/aarch64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"; then
        run_ctest build/aarch64 aarch64
      else stage_fail aarch64; fi ;;
    fuzz)
      note "libFuzzer (${fuzz_seconds}s per target)"
      if CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_FUZZ=ON; then
        # Crash files stay in build/fuzz-artifacts/<target>/; a run is replayed
        # with FUZZ_SEED=<printed seed> ./test.sh fuzz, a crash file by passing
        # it to build/fuzz/<target>.
        artifacts="$root/build/fuzz-artifacts"
        for bin in build/fuzz/*_fuzz; do
          name=$(basename "$bin")
          seed=${FUZZ_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}
          work=$(mktemp -d)
          seeds="$root/fuzz/corpus/$name"
          mkdir -p "$work/corpus" "$artifacts/$name"
          [ -d "$seeds" ] && cp -r "$seeds/." "$work/corpus/"
          # Length control would hold the contract target near the length of its
          # largest seed, where the lists of several calls do not fit.
          extra=()
          [ "$name" = grammar_contract_fuzz ] && extra=(-len_control=0)
          echo "fuzz $name: seed $seed"
          if (cd "$work" && "$root/$bin" -seed="$seed" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 \
                "${extra[@]}" -artifact_prefix="$artifacts/$name/" -print_final_stats=0 corpus >"$work/log" 2>&1); then
            passed=$((passed + 1)); report+=("fuzz $name (seed $seed): passed")
          else
            tail -n 60 "$work/log"; cp "$work/log" "$artifacts/$name/seed-$seed.log"
            failed=$((failed + 1)); report+=("fuzz $name (seed $seed): FAILED, see build/fuzz-artifacts/$name/")
          fi
          rm -rf "$work"
        done
      else stage_fail fuzz; fi ;;
    *) echo "unknown stage: $stage"; exit 2 ;;
  esac
done

note "summary"
printf '%s\n' "${report[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
