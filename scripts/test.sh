#!/usr/bin/env bash
# Builds and runs every test in three stages:
#   1. all components with AddressSanitizer and UBSan, every unit, integration and end-to-end test;
#   2. the thread-heavy pieces with ThreadSanitizer: only the tsan-labelled tests and what they need
#      are built;
#   3. the libFuzzer targets with clang, each for a bounded time: only the fuzz targets are built.
usage() {
  cat <<'TEXT'
usage: scripts/test.sh [--help]
Installs what is missing, then builds and runs every test in three stages:
  asan+ubsan  build/asan   every component and test, AddressSanitizer and UBSan
  tsan        build/tsan   the tsan-labelled tests, ThreadSanitizer
  fuzz        build/fuzz   the libFuzzer targets (clang), each for a bounded time
Warnings fail the build. The exit code is 0 only when every stage passed.
Environment:
  QEL_JOBS=N           parallel build and test jobs (default: the number of processors)
  QEL_FUZZ_SECONDS=S   fuzz no target longer than S seconds (default: each target's own
                       budget, at most 30 s)
  QEL_FUZZ_SEED=N      the fuzzers' random seed (default 1): with the same seed and the same
                       starting corpus (a new build/fuzz holds only the seed inputs) a target
                       tries the same inputs in the same order, so a finding comes back
  QEL_STAGES="..."     the stages to run, of: asan tsan fuzz (default: all three)
  QEL_DEBUG_INFO=-g    full debug information (default -g1: line tables, enough for every
                       sanitizer and fuzzer report)
  ASAN_OPTIONS, TSAN_OPTIONS  passed on to the sanitizers
TEXT
}
for a in "$@"; do
  case $a in
    -h|--help) usage; exit 0 ;;
    *) echo "scripts/test.sh: unknown argument '$a'" >&2; usage >&2; exit 2 ;;
  esac
done
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${QEL_JOBS:-$(nproc)}
stages=${QEL_STAGES:-asan tsan fuzz}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QT_QPA_PLATFORM=offscreen
# The stages share compiled objects across runs through ccache when it is there.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Line tables are all the sanitizers' and fuzzers' reports need (file:line in every stack); full
# debug information costs about a third of the compile time.
flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 ${QEL_DEBUG_INFO:--g1} -DNDEBUG"
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 ${QEL_DEBUG_INFO:--g1} -DNDEBUG")

summary=()
# run_stage NAME DIR TARGET CMAKE-ARGS...: TARGET is what the stage builds (all: everything).
run_stage() {
  local name=$1 dir=$2 target=$3; shift 3
  echo "=== $name"
  # Warnings fail the CI build.
  cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON "${launcher[@]}" "${flags[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  local log="$dir/ctest.log"
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  summary+=("$name: $(grep -E 'tests passed|tests failed|No tests were found' "$log" | tail -n 1 || true)")
  return "$rc"
}
want() { [[ " $stages " == *" $1 "* ]]; }

rc=0
dirs=()
if want asan; then
  # Everything, benchmarks included, so that the whole tree is built without warnings.
  run_stage "asan+ubsan" build/asan all -DQEL_MODE=main -DQEL_SANITIZE=ON || rc=1
  dirs+=(build/asan)
fi
if want tsan; then
  run_stage "tsan" build/tsan qel_test_targets -DQEL_MODE=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo || rc=1
  dirs+=(build/tsan)
fi
if want fuzz; then
  CC=clang CXX=clang++ run_stage "fuzz" build/fuzz qel_test_targets -DQEL_MODE=fuzz \
    -DQEL_FUZZ_SECONDS="${QEL_FUZZ_SECONDS:-}" -DQEL_FUZZ_SEED="${QEL_FUZZ_SEED:-1}" \
    -DQEL_COMPONENTS="platform;config;vocodec;linehw;tapelink;sound;aviwrite;drivers" || rc=1
  dirs+=(build/fuzz)
fi

printf '%s\n' "${summary[@]}"
passed=0; failed=0
for d in "${dirs[@]}"; do
  line=$(grep -E 'tests failed out of' "$d/ctest.log" 2>/dev/null | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1])); passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done
echo "$passed passed, $failed failed"
exit "$rc"
