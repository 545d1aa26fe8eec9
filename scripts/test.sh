#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer+UBSan and
# runs every test; then builds the threaded tests with ThreadSanitizer and runs
# them again; then builds everything with clang, where the thread-safety
# annotations are errors, and gives every parser of outside input a bounded
# libFuzzer run. Formatting is checked first: it is the quickest to fail.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE_ADDRESS=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure --timeout 300 -j2

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE_THREAD=ON \
      -DORVO_BUILD_BENCH=OFF
cmake --build build-tsan --target orvo_threaded_tests
ctest --test-dir build-tsan -L threaded --output-on-failure --timeout 300 -j2

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE_ADDRESS=ON \
      -DORVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVO_BUILD_BENCH=OFF
# The programs pull in every library of ours, so the annotations are checked
# everywhere they are used without building the tests a third time.
cmake --build build-fuzz --target orvo-wireless-webcam orvo-devhost orvo-probe orvo-camera-sim \
      orvo-vdev-host orvo-vdev-reader orvo-ui-gallery orvo_sessions orvo_bonjour orvo_ui \
      orvo_report orvo_update orvo_fuzz_targets
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j2
