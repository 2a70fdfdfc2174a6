#!/usr/bin/env bash
# Builds every component and runs every test:
#   1. all components with AddressSanitizer and UBSan, every unit, integration and end-to-end test;
#   2. the thread-heavy pieces with ThreadSanitizer (tests labelled tsan);
#   3. the libFuzzer targets with clang, each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${QEL_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QT_QPA_PLATFORM=offscreen

summary=()
run_stage() {
  local name=$1 dir=$2; shift 2
  echo "=== $name"
  # Warnings fail the CI build.
  cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local log="$dir/ctest.log"
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  summary+=("$name: $(grep -E 'tests passed|tests failed|No tests were found' "$log" | tail -n 1 || true)")
  return "$rc"
}

rc=0
run_stage "asan+ubsan" build/asan -DQEL_MODE=main -DQEL_SANITIZE=ON || rc=1
run_stage "tsan" build/tsan -DQEL_MODE=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo || rc=1
CC=clang CXX=clang++ run_stage "fuzz" build/fuzz -DQEL_MODE=fuzz \
  -DQEL_COMPONENTS="platform;config;vocodec;linehw;tapelink;sound;aviwrite;drivers" || rc=1

printf '%s\n' "${summary[@]}"
passed=0; failed=0
for d in build/asan build/tsan build/fuzz; do
  line=$(grep -E 'tests failed out of' "$d/ctest.log" 2>/dev/null | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1])); passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done
echo "$passed passed, $failed failed"
exit "$rc"
