#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/), and runs each for a bounded time.
#
# usage: fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default 60
#   TARGET              wav archive manifest_text vocabulary encode_text speech_request
#                       upload_form live_message wyoming_event normalizer ssml (default:
#                       these), prepared_model voice_file (by name: see below)
#   VCLONE_FUZZ_BUILD   build folder (default: build-fuzz)
#   VCLONE_FUZZ_SEED    libFuzzer's random seed (default 1, so that a short
#                       run from the committed inputs can be repeated; 0 picks
#                       a new one each run, for longer searches)
#   VCLONE_FUZZ_TIMEOUT seconds an input may take before it counts as a
#                       finding (default 10); a long run beside other work,
#                       whose process may wait that long for a core, sets more
#   VCLONE_FUZZ_JOBS    targets run at once (default: the number of cores)
#
# Each target starts from the committed seeds (tests/fuzz/corpus/<target>) and
# crash inputs (tests/fuzz/regressions/<target>), plus what earlier runs found
# (build-fuzz/corpus/<target>). A crash, a leak, a broken invariant, an input
# slower than the timeout or an allocation over 2 GB fails the script; the input is
# kept in build-fuzz/artifacts/<target>/. Once fixed, commit it to
# tests/fuzz/regressions/<target>/ so that test_fuzz_replay keeps running it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
# prepared_model and voice_file link the whole library, which this build
# then compiles once more with clang: they run when named, not by default,
# and test_fuzz_replay replays their committed inputs in every test build.
all_targets=(wav archive manifest_text vocabulary encode_text speech_request upload_form live_message
  wyoming_event normalizer ssml)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
build=${VCLONE_FUZZ_BUILD:-$root/build-fuzz}

# Without the precompiled header: clang is given its path through -Xclang,
# which ccache does not rewrite, so the header and every object built on it
# would miss the cache in each new checkout (~2 min a run). The few objects
# here each include only what they use.
VCLONE_TARGETS="${targets[*]/#/fuzz_}" bash "$root/scripts/build.sh" "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVCLONE_FUZZ=ON \
  -DVCLONE_BUILD_TESTS=OFF -DVCLONE_BUILD_TOOLS=OFF -DVCLONE_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON

# Allocation stacks are unwound fully so that the narrow suppressions of
# libtorch's own leaks (tests/hostile/lsan.supp) can match their frames.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/hostile/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its output goes to build-fuzz/fuzz_<target>.log and its
# exit status to build-fuzz/fuzz_<target>.status.
run_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  local artifacts="$build/artifacts/$target"
  local seeds="$root/tests/fuzz/corpus/$target"
  local regressions="$root/tests/fuzz/regressions/$target"
  mkdir -p "$corpus" "$artifacts" "$regressions"
  local options=()
  # Nearly every malformed zip makes libtorch's reader leak (see lsan.supp),
  # and a leak check after each such input would cut the speed tenfold. The
  # archive code's own frees are checked by manifest_text, whose archives are
  # well-formed, and by the leak check of scripts/test.sh; a voice file is
  # such an archive too.
  case "$target" in archive | voice_file) options+=(-detect_leaks=0) ;; esac
  local status=0
  "$build/tests/fuzz/fuzz_$target" "$corpus" "$seeds" "$regressions" ${options[@]+"${options[@]}"} \
    -seed="${VCLONE_FUZZ_SEED:-1}" -max_total_time="$seconds" \
    -timeout="${VCLONE_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2560 -malloc_limit_mb=2048 \
    -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" > "$build/fuzz_$target.log" 2>&1 || status=$?
  echo "$status" > "$build/fuzz_$target.status"
}

# A libFuzzer process uses one core: VCLONE_FUZZ_JOBS targets (default: one
# per core) run side by side, each for the whole time given.
jobs_at_once=${VCLONE_FUZZ_JOBS:-$(nproc)}
for target in "${targets[@]}"; do
  echo "fuzz: $target for ${seconds}s"
  rm -f "$build/fuzz_$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  run_target "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  echo -n "fuzz: $target: "
  grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added)" \
    "$build/fuzz_$target.log" | tr '\n' ' ' || true
  echo
  status=$(cat "$build/fuzz_$target.status" 2> /dev/null || echo "no status")
  if [ "$status" != 0 ]; then
    echo "fuzz: $target FAILED (exit $status); log: $build/fuzz_$target.log"
    grep -E "ERROR|runtime error|\[fuzz\]|Test unit written" "$build/fuzz_$target.log" | head -20 || true
    failed+=("$target")
  fi
done

echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
