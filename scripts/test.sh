#!/bin/sh
# Installs what is needed, builds everything and runs the whole test suite:
# each fuzzer for a bounded time, then the GoogleTest suites through CTest.
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh
sh scripts/check_layers.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# Fuzzers: clang with libFuzzer, each run for a bounded time.
fuzz_seconds=${VORNELL_FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
rm -f build/fuzz/*.rc
# They run side by side, one core each.
for fuzzer in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${fuzz_seconds}s"
  ( "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      >"build/fuzz/$name.log" 2>&1; echo $? >"build/fuzz/$name.rc" ) &
done
wait
for rc in build/fuzz/*.rc; do
  [ -e "$rc" ] || continue
  if [ "$(cat "$rc")" != 0 ]; then
    log="${rc%.rc}.log"
    echo "fuzzer failed: $log"
    tail -n 40 "$log"
    exit 1
  fi
done

ctest --preset default -j "$jobs"
