#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and puts promtool (the
# Prometheus text checker the metrics tests run) into .tools/bin without installing or
# enabling a Prometheus server. Safe to run again: apt-get is only called for what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libcurl4-openssl-dev libsimdjson-dev
  libflatbuffers-dev flatbuffers-compiler
  prometheus-cpp-dev
  libssl-dev openssl
  libgoogle-perftools-dev google-perftools libcpp-httplib-dev
  libboost-stacktrace-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev zlib1g-dev
  procps curl unzip
  clang-16 libclang-rt-16-dev clang-format
  chromium
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

echo "install-deps: checking ${#packages[@]} Debian packages and Node"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

updated=no
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} missing packages (takes a few minutes on a fresh machine): ${missing[*]}"
  echo "install-deps: apt-get update"
  $sudo apt-get update -q
  updated=yes
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: every package is installed"
fi

# promtool ships only in the package of the Prometheus server, whose installation starts and
# enables the server. Unpack the downloaded package's promtool instead.
tools=.tools
if [ -x "$tools/bin/promtool" ]; then
  echo "install-deps: promtool is in $tools/bin"
else
  echo "install-deps: downloading Debian's prometheus package for its promtool (not installed)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # As root apt hands downloads to its own user, who cannot write into a private folder.
  download=(apt-get download -q)
  if [ "$(id -u)" -eq 0 ]; then download+=(-o APT::Sandbox::User=root); fi
  if ! (cd "$work" && "${download[@]}" prometheus); then
    [ "$updated" = yes ] || { echo "install-deps: apt-get update"; $sudo apt-get update -q; }
    (cd "$work" && "${download[@]}" prometheus)
  fi
  mkdir -p "$tools/bin"
  dpkg-deb --fsys-tarfile "$work"/prometheus_*.deb | tar -x -C "$work" ./usr/bin/promtool
  mv "$work/usr/bin/promtool" "$tools/bin/promtool"
  echo "install-deps: promtool $("$tools/bin/promtool" --version 2>&1 | head -n 1 | awk '{print $3}') is in $tools/bin"
fi
