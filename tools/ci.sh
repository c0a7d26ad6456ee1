#!/usr/bin/env bash
# Installs what the build needs, builds from scratch and runs every test:
# the unit and integration tests (CTest), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Node end-to-end tests and the front-end's browser tests.
# The package carries linux/amd64, linux/arm64 and linux/arm; the arm builds are cross builds
# whose programs run under qemu-user, for the package tests and their unit tests of the
# records and the data source.
#
# TARNVIK_JOBS caps the parallel compile and test jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --tests --cross

# Every tracked C++ source is laid out as .clang-format says; a difference fails the run
# before anything is built.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

jobs=${TARNVIK_JOBS:-$(nproc)}
# The cross build runs inside the package target; `cmake --build` takes its job count from here.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
# Every build configured here treats warnings as errors.
export TARNVIK_WERROR=ON
# Wall-clock time of one step, for the log.
timed() {
  local start=$SECONDS
  "$@"
  echo "ci: $* took $((SECONDS - start)) s"
}

rm -rf build build-asan build-tsan build-fuzz
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVIK_ARCHITECTURES=all
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The arm64 and arm programs and launchers (the cross builds in build/cross-<arch>; amd64's in
# build/package-amd64, built like them with -g1) and the zip with all three architectures;
# the package tests below then find it built. The records and data source unit tests of each
# cross build run under qemu-user (the tests of the other binaries, not built there, are left
# out as "_NOT_BUILT"), and each build checks that its worker fault's stack text keeps
# function names and file:line.
timed cmake --build build --target package
for arch in arm64 arm; do
  timed cmake --build "build/cross-$arch/build" -j "$jobs" --target records_test plugin_test \
    fault_probe
  timed ctest --test-dir "build/cross-$arch/build" --output-on-failure -j "$jobs" -L unit \
    -E NOT_BUILT
done
timed cmake --build build/package-amd64/build -j "$jobs" --target fault_probe
timed ctest --test-dir build/package-amd64/build --output-on-failure -R shipped_stack_text

# The front-end's packages come first: the dist target (run by an end-to-end test) builds
# module.js with them. Playwright drives Debian's chromium and never downloads a browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd frontend && npm ci --no-audit --no-fund && npm run build)

if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund && TARNVIK_BUILD="$PWD/../../build" npm test)
fi

# Browser tests: the editors from the sources and from the built module.js, and what they save
# sent to the plugin of build/ against the sample endpoint (this uses tests/e2e's packages).
(cd frontend && npm run build:pages && TARNVIK_BUILD="$PWD/../build" npm test)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNVIK_SANITIZE=ON -DTARNVIK_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

# Every test binary with threads of ours runs under ThreadSanitizer once: the call routing and
# registry (protocol_test), the HTTP client with its idle timer and connection slots
# (http_test), the data source's workers, exchange gate and read-ahead thread over a canned
# endpoint (plugin_test) and over the real client (plugin_integration_test). Suppressions cover
# only the uninstrumented libraries: gRPC and protobuf, built into protocol_test, and OpenSSL,
# in tools/tsan.supp. A report fails the run (TSan's exit status 66).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNVIK_TSAN=ON -DTARNVIK_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target protocol_test http_test plugin_test \
  plugin_integration_test
# The environment carries OpenSSL's suppressions into the test programs' children (the HTTP
# probe) as well.
export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp"
build-tsan/host/protocol/protocol_test
build-tsan/pkg/plugin/http/http_test
build-tsan/pkg/plugin/plugin_test
build-tsan/pkg/plugin/plugin_integration_test

# The fuzz targets, in a build of their own (clang, sanitizers), each for a fixed number of
# inputs from its seeds; tools/fuzz.sh SECONDS runs them for longer.
bash tools/fuzz.sh --runs 20000
