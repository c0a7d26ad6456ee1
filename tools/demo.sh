#!/usr/bin/env bash
# The plugin at work, from a fresh machine: installs what the build needs, builds the plugin
# and the sample Tarnvik endpoint, starts the endpoint with its sample data (table `cpu`: three
# hosts, one row per host and minute of 2024-01-01 UTC), launches the plugin as Grafana would
# and prints the frames of a table query and of a time series query.
#
# TARNVIK_BUILD picks the build directory (default build-demo, so the CI build is left alone);
# TARNVIK_JOBS caps the parallel compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n[%s/5] %s\n' "$1" "$2"; }

step 1 "Debian packages (tools/install-deps.sh)"
bash tools/install-deps.sh

build=${TARNVIK_BUILD:-build-demo}
jobs=${TARNVIK_JOBS:-$(nproc)}
step 2 "Configuring the build in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVIK_BENCH=OFF
step 3 "Building the plugin and the sample endpoint with $jobs jobs (the first build takes several minutes)"
cmake --build "$build" -j "$jobs" --target tarnvik-plugin sample_endpoint
step 4 "Node packages of the development host (tests/e2e)"
# The development host uses the Node packages of the end-to-end tests.
if [ ! -d tests/e2e/node_modules ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund)
else
  echo "already installed"
fi

step 5 "Starting the sample Tarnvik endpoint"
# The endpoint ends when its standard input closes, that is when this script ends.
coproc ENDPOINT { exec "$build/tools/sample_endpoint/sample_endpoint" --host 127.0.0.1 --port 0 --exit-with-stdin; }
trap 'kill "$ENDPOINT_PID" 2>/dev/null || true' EXIT
read -r word address <&"${ENDPOINT[0]}"
[ "$word" = listening ] || { echo "sample endpoint did not start" >&2; exit 1; }
url="http://$address"
echo "Sample Tarnvik endpoint at $url"

cat <<'TEXT'

What follows: for each query the development host (tools/host/host.mjs) launches the plugin
the way Grafana does, sends it one QueryData call for the sample day and prints each data
frame the plugin returns: a line with the frame's name, its refId and its number of rows,
for a time series the labels that tell the series apart, then the column names (for a time
series the display name made from the alias) and the first rows.
TEXT

host=(node tools/host/host.mjs --url "$url" --database sample
      --from 2024-01-01T00:00:00Z --to 2024-01-02T00:00:00Z)
export TARNVIK_BUILD="$build"

alias='$tag_host mean cpu'
echo
echo "== Table query: each host over the sample day (one frame, one row per host)"
"${host[@]}" --format table --ref-id hosts \
  --sql 'SELECT host, region, dc, count(*) AS samples, round(avg(cpu), 2) AS avg_cpu,
         max(mem) AS max_mem FROM cpu WHERE time >= $from AND time < $to
         GROUP BY host, region, dc ORDER BY host'

echo
echo "== Time series query: hourly mean cpu per host, alias '$alias', shifted by offset 1h"
echo "   (one frame per host; the times read 01:00 onwards because of the offset)"
"${host[@]}" --format time_series --ref-id cpu --alias "$alias" --offset 1h \
  --max-rows 6 \
  --sql 'SELECT (time / 3600000) * 3600000 AS time, host, round(avg(cpu), 2) AS cpu FROM cpu
         WHERE time >= $from AND time < $to GROUP BY 1, host ORDER BY 1'
