#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency tests on the tiny model: several
# callers on one model sharing decode steps, places, streams that stop (and
# so cancel a synthesis mid-way), a failing call among others, and the HTTP
# server's synthesis queue, clients of the server while its model loads, and
# live WebSocket sessions side by side (finished, cancelled, left).
#
# usage: tsan.sh   (scripts/test.sh runs it as its ThreadSanitizer phase)
#
# libtorch and OpenMP are not instrumented, so the run suppresses reports
# whose every frame is inside them (tests/hostile/tsan.supp, each line with
# its reason); a report with a frame of this project's code fails the run.
# Builds into build-tsan/; makes the tiny random model there once. Ends with
# the line "tsan: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
passed=0
failed=0

if ! VCLONE_TARGETS="test_handle test_serve_queue test_serve_startup test_serve_live" bash "$root/scripts/build.sh" "$build" \
    -DVCLONE_TSAN=ON -DVCLONE_FULL_MODEL_TESTS=OFF -DVCLONE_BUILD_BENCH=OFF; then
  echo "tsan: the ThreadSanitizer build failed"
  echo "tsan: 0 passed, 1 failed"
  exit 1
fi
if [ ! -f "$build/tiny_model/model.pt" ]; then
  /usr/bin/python3 "$root/tools/make_random_model.py" "$build/tiny_model" --tiny > /dev/null
fi
export VCLONE_TEST_MODEL="$build/tiny_model" VCLONE_TINY_MODEL="$build/tiny_model" VCLONE_SOURCE_DIR="$root"
# libgomp is not instrumented: its worker threads show as races inside libtorch.
export OMP_NUM_THREADS=1
export TSAN_OPTIONS="suppressions=$root/tests/hostile/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

# Runs one test program; a ThreadSanitizer report ends it with a failure.
run() {
  local name=$1
  shift
  echo "== tsan: $name"
  if timeout 900 "$@"; then
    passed=$((passed + 1))
  else
    echo "tsan: $name failed"
    failed=$((failed + 1))
  fi
}

run "shared decode steps, places, stopped streams, live sessions" \
  "$build/tests/test_handle" --gtest_filter='Parallel.*:Stream.*:Handle.TwoThreadsSpeakOnOneModelAtOnce:Session.Cancel*:Session.TheCallback*:Session.SessionsAndCalls*'
run "the server's synthesis queue" "$build/tests/serve/test_serve_queue"
run "the server's routes while its model loads" "$build/tests/serve/test_serve_startup"
run "live WebSocket sessions side by side" "$build/tests/serve/test_serve_live"

echo "tsan: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
