#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang++-16, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one in turn.
#
#   tools/fuzz.sh 60                 each target for 60 seconds
#   tools/fuzz.sh --runs 20000       each target for 20000 inputs (what CI does)
#   tools/fuzz.sh 300 json_reader    only the named targets
#
# Each target starts from its seeds in tests/fuzz/corpus/<name> and grows a working corpus in
# build-fuzz/corpus/<name>; the seeds in the tree stay as they are. An input that breaks a
# property or trips a sanitizer is written to build-fuzz/findings/<name>/ and the script ends
# with a failure. The last lines give executions per second and runs for every target.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
if [ "${1:-}" = "--runs" ]; then
  limit=(-runs="$2")
  shift 2
elif [ $# -gt 0 ]; then
  limit=(-max_total_time="$1")
  shift
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(chunk_reader json_reader offset_macro wire_request http_pieces frame_encoder)
fi

build=${TARNVIK_FUZZ_BUILD:-build-fuzz}
launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTARNVIK_FUZZ=ON -DTARNVIK_BENCH=OFF "${launcher[@]}" > /dev/null
cmake --build "$build" -j "$(nproc)" --target $(printf '%s_fuzz ' "${targets[@]}")

# Sanitizer reports name functions and lines when a symbolizer is at hand.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" > /dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
    break
  fi
done

summary=()
status=0
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  cp -n tests/fuzz/corpus/"$name"/* "$corpus"/ 2> /dev/null || true
  dict=()
  case "$name" in
    chunk_reader | json_reader | offset_macro) dict=(-dict=tests/fuzz/json.dict) ;;
  esac
  log="$build/fuzz-$name.log"
  echo "== $name (${limit[*]})"
  # One runaway input must not take the (shared) machine's memory: past 2 GiB it is a
  # finding of its own.
  if ! ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/${name}_fuzz" "${limit[@]}" "${dict[@]}" -rss_limit_mb=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" > "$log" 2>&1; then
    status=1
    tail -n 40 "$log"
    echo "!! $name failed; inputs in $findings"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  summary+=("$(printf '%-14s runs %-10s execs/s %-8s peak RSS %s MB  %s' \
    "$name" "${runs:-?}" "${speed:-?}" "${rss:-?}" "$cov")")
done

printf '%s\n' "${summary[@]}"
exit $status
