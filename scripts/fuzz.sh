#!/usr/bin/env bash
# Fuzzes the reading, restoration, enhancement and encoding path with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, in a clang build of its own
# (build-fuzz/; the project's ordinary builds use g++ and are not touched).
#
#   bash scripts/fuzz.sh SECONDS [EXT...]    e.g.  bash scripts/fuzz.sh 600 jpg png
#
# Each extension given (default: all the seeds) gets SECONDS of one fuzzing process
# on one core, starting from the seeds of that format in tests/fuzz/corpus/seeds
# plus what earlier runs found (build-fuzz/corpus/EXT). Inputs that crash, hang or
# trip a sanitizer are written to build-fuzz/findings/; copy each into
# tests/fuzz/corpus/regressions/ once fixed, so that the ordinary test suite
# (fuzz_corpus_replay) keeps replaying it. The log of every run is kept next to it.
# With LUMORA_FUZZ_READ_ONLY=1 in the environment only the opening step runs (the
# decoders, DICOM's among them), many times faster. LUMORA_FUZZ_JOBS=N (default 1)
# runs N fuzzing processes on N cores for each extension, sharing its corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: fuzz.sh SECONDS [EXT...]}"
shift || true
build="$root/build-fuzz"
seeds="$root/tests/fuzz/corpus/seeds"

bash "$root/scripts/install_deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMORA_FUZZ=ON -DLUMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lumora_fuzz

exts=("$@")
if [ ${#exts[@]} -eq 0 ]; then
    mapfile -t exts < <(ls "$seeds" | sed 's/.*\.//' | sort -u)
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/findings"
for ext in "${exts[@]}"; do
    work="$build/corpus/$ext"
    mkdir -p "$work"
    cp -n "$seeds"/*."$ext" "$work"/ 2>/dev/null || true
    log="$build/findings/run-$ext-$(date +%Y%m%d-%H%M%S).log"
    echo "fuzzing .$ext for $seconds s (log: $log)"
    # Each job on a worker of its own: libFuzzer writes job N's output to fuzz-N.log
    # in the current folder.
    jobs="${LUMORA_FUZZ_JOBS:-1}"
    (cd "$build/findings" && rm -f fuzz-*.log &&
        "$build/fuzz/lumora_fuzz" "$work" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
            -max_len=262144 -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
            -artifact_prefix="$build/findings/$ext-" >/dev/null 2>&1) || echo "  finding: see $log"
    cat "$build/findings"/fuzz-*.log >"$log"
    rm -f "$build/findings"/fuzz-*.log
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|^Done|ERROR|SUMMARY" "$log" || true
done
