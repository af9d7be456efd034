#!/bin/sh
# Installs what is needed, builds everything and runs the whole test suite:
# the release build's suite, each fuzzer for a bounded time, then the suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer. Prints how long each stage took and closes with the summary
# of every suite; exits non-zero when any stage failed.
#
# The ThreadSanitizer suite leaves out the tests labelled whole-program (the
# program's window and tray under Xvfb, weston and sway in shell_e2e_tests,
# which the other two suites run; its threads are each tested on their own) and single-threaded (our Detour
# run-time), so that the whole run stays within 45 minutes on two cores.
#
#   VORNELL_FUZZ_SECONDS   how long each fuzzer runs (default 30)
#   VORNELL_TEST_JOBS      tests run side by side (default: see below)
#   VORNELL_SUITES         which suites run (default "default asan tsan")
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Most tests wait on child processes, sockets and X displays rather than
# compute (sixteen side by side on two CPUs still pass, in a tenth of the time
# they take one by one), so four per core, but no more than sixteen.
test_jobs=${VORNELL_TEST_JOBS:-$((jobs * 4 > 16 ? 16 : jobs * 4))}
fuzz_seconds=${VORNELL_FUZZ_SECONDS:-30}
suites=${VORNELL_SUITES-default asan tsan}

logs=build/ci
mkdir -p "$logs"
: >"$logs/times"
rm -f "$logs"/ctest-*.rc "$logs"/ctest-*.log
failed=""

stage_name=""
stage_began=0
begin() {
  stage_name=$1
  stage_began=$(date +%s)
  echo "=== $stage_name"
}
finish() {
  seconds=$(($(date +%s) - stage_began))
  line=$(printf '%-22s %4d:%02d' "$stage_name" $((seconds / 60)) $((seconds % 60)))
  echo "$line" >>"$logs/times"
  echo "=== $stage_name took $((seconds / 60))m$((seconds % 60))s"
}

# Line tables only: enough for every report, and a third quicker to build.
build() {
  cmake --preset "$1" -DVORNELL_DEBUG_INFO=lines >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# The suite of one preset; its output is kept for the closing summary.
suite() {
  { rc=0; ctest --preset "$1" -j "$test_jobs" 2>&1 || rc=$?; echo "$rc" >"$logs/ctest-$1.rc"; } |
    tee "$logs/ctest-$1.log"
  if [ "$(cat "$logs/ctest-$1.rc")" != 0 ]; then failed="$failed $1-tests"; fi
}

# Each fuzzer for a bounded time, no more at once than there are cores, with
# nothing else running. The corpus kept in fuzz/<area>/corpus/<fuzzer> seeds
# the run and is only read; new inputs go to the build's own corpus.
fuzz() {
  rm -f build/fuzz/*.rc
  running=0
  for fuzzer in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    area=$(basename "$(dirname "$fuzzer")")
    corpus="build/fuzz/corpus/$name"
    seeds="fuzz/$area/corpus/$name"
    mkdir -p "$corpus"
    [ -d "$seeds" ] || seeds=""
    echo "fuzzing $name for ${fuzz_seconds}s"
    # shellcheck disable=SC2086
    ( rc=0
      "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="build/fuzz/$name-" "$corpus" $seeds \
        >"build/fuzz/$name.log" 2>&1 || rc=$?
      echo "$rc" >"build/fuzz/$name.rc" ) &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait
      running=0
    fi
  done
  wait
  for rc in build/fuzz/*.rc; do
    [ -e "$rc" ] || continue
    if [ "$(cat "$rc")" != 0 ]; then
      log="${rc%.rc}.log"
      echo "fuzzer failed: $log"
      tail -n 40 "$log"
      failed="$failed $(basename "${rc%.rc}")"
    fi
  done
}

begin setup
sh scripts/setup.sh
finish

begin "release build"
build default
finish
case " $suites " in *" default "*)
  begin "release tests"
  suite default
  finish
esac

begin "fuzz build and run"
# A stage whose build fails is reported with the rest instead of ending the run.
if cmake --preset fuzz -DVORNELL_DEBUG_INFO=lines >/dev/null && cmake --build --preset fuzz -j "$jobs" --target fuzzers; then
  fuzz
else
  failed="$failed fuzz-build"
fi
finish

for preset in asan tsan; do
  case " $suites " in *" $preset "*) ;; *) continue ;; esac
  begin "$preset build and tests"
  if build "$preset"; then
    suite "$preset"
  else
    failed="$failed $preset-build"
  fi
  finish
done

echo
echo "=== stage times (minutes:seconds)"
cat "$logs/times"
if [ -n "$failed" ]; then echo "FAILED:$failed"; fi
# The suites' summaries close the run, a failed suite's after the others.
summary() {
  echo
  echo "=== $1 suite"
  if grep -q 'tests passed, ' "$logs/ctest-$1.log"; then
    sed -n '/tests passed, /,$p' "$logs/ctest-$1.log"
  else
    tail -n 20 "$logs/ctest-$1.log"
  fi
}
for outcome in passed failed; do
  for preset in default asan tsan; do
    [ -e "$logs/ctest-$preset.rc" ] || continue
    if [ "$(cat "$logs/ctest-$preset.rc")" = 0 ]; then this=passed; else this=failed; fi
    if [ "$this" = "$outcome" ]; then summary "$preset"; fi
  done
done
[ -z "$failed" ]
