#!/usr/bin/env bash
# Installs what is missing, then runs the whole test suite in five phases:
#   1. the normal build (build/) and every test, with ctest;
#   2. the sanitizer build (build-sanitize/, AddressSanitizer, LeakSanitizer and
#      UndefinedBehaviorSanitizer): every test but those on the full-size model
#      (label full_model), the leak check included;
#   3. a build without the vector kernels (build-plain/, -DVCLONE_SIMD=OFF)
#      and the programs on the tiny model;
#   4. the ThreadSanitizer build (build-tsan/) and the concurrency tests on the
#      tiny model (scripts/tsan.sh);
#   5. a short run of every fuzz target (scripts/fuzz.sh, VCLONE_FUZZ_SECONDS
#      each, default 10: with the committed inputs replayed first, a short
#      search per run; longer searches are for scripts/fuzz.sh by hand).
# Every phase runs even when an earlier test failed; the script fails if any
# test did, and ends with one line counting them all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${VCLONE_FUZZ_SECONDS:-10}
# Test programs run side by side: many wait on processes, sockets or timers
# rather than on a core. VCLONE_TEST_JOBS=1 runs them one at a time.
test_jobs=${VCLONE_TEST_JOBS:-$(nproc)}
passed=0
failed=0

# Runs ctest in the given build folder with the given arguments and adds its
# counts to the totals.
run_ctest() {
  local build=$1
  shift
  local log="$build/ctest.log" status=0
  (cd "$build" && ctest --output-on-failure "$@") 2>&1 | tee "$log" || status=$?
  local summary
  summary=$(grep -E "tests? failed out of [0-9]+" "$log" | tail -1 || true)
  if [ -z "$summary" ]; then
    echo "test.sh: ctest in $build gave no summary"
    failed=$((failed + 1))
    return
  fi
  local bad all
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<< "$summary")
  all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<< "$summary")
  passed=$((passed + all - bad))
  failed=$((failed + bad))
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then failed=$((failed + 1)); fi
}

phase_start=$SECONDS
# Prints how long the phase that just ended took.
phase_done() {
  echo "test.sh: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

bash "$root/scripts/install_deps.sh"
phase_done "installing what is missing"

echo "== normal build and tests"
# The project's own code, tests and benchmarks included, builds without a
# warning (-Wall -Wextra -Wshadow).
bash "$root/scripts/build.sh" "$root/build" -DVCLONE_WERROR=ON
run_ctest "$root/build" -j "$test_jobs"
phase_done "the normal build and tests"

echo "== sanitizer build: unit tests and leak check"
if bash "$root/scripts/build.sh" "$root/build-sanitize" -DVCLONE_SANITIZE=ON -DVCLONE_FULL_MODEL_TESTS=OFF \
    -DVCLONE_BUILD_TOOLS=OFF -DVCLONE_BUILD_BENCH=OFF; then
  # The 200-step quality measure of the reduced precisions runs the kernels
  # that FusedStepMatchesTheLayersOnEveryPath already takes on every path.
  # The decoder tests' full-size decoder keeps its widths and heads on 4
  # layers here: the kernels meet the same shapes, and a layer's code does
  # not depend on how many follow it (the normal phase runs all 30).
  GTEST_FILTER="-DecoderPrecision.TeacherForcedLogitsStayCloseToFloat32" VCLONE_TEST_DECODER_LAYERS=4 \
    run_ctest "$root/build-sanitize" -LE full_model -j "$test_jobs"
else
  echo "test.sh: the sanitizer build failed"
  failed=$((failed + 1))
fi
phase_done "the sanitizer build and tests"

echo "== plain kernels: the library without its vector code"
# What a CPU without AVX2, or another architecture, runs (-DVCLONE_SIMD=OFF):
# only the kernels' objects differ from the normal build's; the kernel tests
# check the plain path against the reference products, and the programs on
# the tiny model take every part of a call through it.
if VCLONE_TARGETS="test_kernels test_handle test_tiny test_prepared test_hostile" \
    bash "$root/scripts/build.sh" "$root/build-plain" -DVCLONE_SIMD=OFF -DVCLONE_WERROR=ON \
    -DVCLONE_FULL_MODEL_TESTS=OFF -DVCLONE_BUILD_TOOLS=OFF -DVCLONE_BUILD_BENCH=OFF; then
  run_ctest "$root/build-plain" -R '^(tiny_model_make|tiny_model_remove|kernels|handle|tiny|prepared|hostile)$' \
    -j "$test_jobs"
else
  echo "test.sh: the build without vector kernels failed"
  failed=$((failed + 1))
fi
phase_done "the plain-kernel build and tests"

echo "== ThreadSanitizer: the concurrency tests"
tsan_log=$(mktemp)
bash "$root/scripts/tsan.sh" 2>&1 | tee "$tsan_log" || true
counts=$(grep -E "^tsan: [0-9]+ passed, [0-9]+ failed" "$tsan_log" | tail -1 || true)
if [ -n "$counts" ]; then
  passed=$((passed + $(sed -E 's/tsan: ([0-9]+) passed.*/\1/' <<< "$counts")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<< "$counts")))
else
  echo "test.sh: the ThreadSanitizer phase gave no summary"
  failed=$((failed + 1))
fi
rm -f "$tsan_log"
phase_done "the ThreadSanitizer build and tests"

echo "== fuzzing, ${fuzz_seconds}s per target"
fuzz_log=$(mktemp)
status=0
bash "$root/scripts/fuzz.sh" "$fuzz_seconds" 2>&1 | tee "$fuzz_log" || status=$?
counts=$(grep -E "^fuzz: [0-9]+ passed, [0-9]+ failed" "$fuzz_log" | tail -1 || true)
if [ -n "$counts" ]; then
  passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<< "$counts")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<< "$counts")))
elif [ "$status" -ne 0 ]; then
  echo "test.sh: the fuzz build failed"
  failed=$((failed + 1))
fi
rm -f "$fuzz_log"
phase_done "fuzzing"

echo "test.sh: all phases took $SECONDS s"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
