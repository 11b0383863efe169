#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
# With --sanitize the build and the run use AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of their own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON -DLUMORA_BUILD_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
    build_dir="$root/build-sanitize"
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DLUMORA_WERROR=ON -DLUMORA_SANITIZE=ON -DLUMORA_BUILD_TESTS=ON)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
bash "$root/scripts/install_deps.sh"
bash "$root/scripts/build.sh" "$build_dir" "${cmake_args[@]}"
cd "$build_dir"
# One test a core: every wait in the tests is bounded by its event, not by a fixed
# time, so the tests stand being run side by side (and the suite then takes a part of
# the time it takes one after another).
ctest --output-on-failure --timeout 1800 -j "$(nproc)"
