#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again: apt-get is
# only called for what is missing.
#
#   --tests  also puts promtool (the Prometheus text checker the metrics tests run) into
#            .tools/bin, without installing or enabling a Prometheus server
#   --cross  also sets up the arm64 and armhf cross builds: Debian's package lists of those
#            architectures, the cross compilers, and qemu-user registered with binfmt_misc
#            to run their programs
#
# Node 20 or later must be on the PATH already (Debian 12's own is 18): the front-end, the
# development host and the end-to-end tests need it.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=no
cross=no
for arg in "$@"; do
  case "$arg" in
    --tests) tests=yes ;;
    --cross) cross=yes ;;
    *) echo "usage: $0 [--tests] [--cross]" >&2; exit 2 ;;
  esac
done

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
if [ "$cross" = yes ]; then
  packages+=(crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static binfmt-support)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Node first: without a recent enough one nothing else is worth installing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: Node 20 or later (with npm) is needed and is not on the PATH." >&2
  echo "install-deps: Debian 12's nodejs package is Node 18, too old; install Node 20 or later" >&2
  echo "install-deps: (e.g. from https://nodejs.org or NodeSource's Debian packages), then run this again." >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node $(node --version) is on the PATH; the front-end and the end-to-end tests need Node 20 or later." >&2
  echo "install-deps: install Node 20 or later (e.g. from https://nodejs.org or NodeSource's Debian packages), then run this again." >&2
  exit 1
fi
echo "install-deps: Node $(node --version)"

updated=no
update() {
  if [ "$updated" = no ]; then
    echo "install-deps: apt-get update"
    $sudo apt-get update -q
    updated=yes
  fi
}

# The cross builds read Debian's arm64 and armhf packages (unpacked, never installed).
if [ "$cross" = yes ]; then
  added=no
  for arch in arm64 armhf; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "install-deps: adding Debian's $arch architecture (package lists only)"
      $sudo dpkg --add-architecture "$arch"
      added=yes
    fi
  done
  if [ "$added" = yes ]; then update; fi
fi

echo "install-deps: checking ${#packages[@]} Debian packages"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} missing packages (takes a few minutes on a fresh machine): ${missing[*]}"
  update
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: every package is installed"
fi

if [ "$cross" = yes ]; then
  # qemu-user runs arm64 programs once binfmt_misc knows it; the entry's F flag opens qemu at
  # registration, so it also works inside a chroot.
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  for qemu in qemu-aarch64 qemu-arm; do
    if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/$qemu; then
      $sudo update-binfmts --enable $qemu
    fi
    echo "install-deps: $qemu runs as $(grep '^interpreter' /proc/sys/fs/binfmt_misc/$qemu | cut -d' ' -f2)"
  done
fi

# promtool ships only in the package of the Prometheus server, whose installation starts and
# enables the server. Unpack the downloaded package's promtool instead.
tools=.tools
if [ "$tests" = no ]; then
  :
elif [ -x "$tools/bin/promtool" ]; then
  echo "install-deps: promtool is in $tools/bin"
else
  echo "install-deps: downloading Debian's prometheus package for its promtool (not installed)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # As root apt hands downloads to its own user, who cannot write into a private folder.
  download=(apt-get download -q)
  if [ "$(id -u)" -eq 0 ]; then download+=(-o APT::Sandbox::User=root); fi
  if ! (cd "$work" && "${download[@]}" prometheus); then
    update
    (cd "$work" && "${download[@]}" prometheus)
  fi
  mkdir -p "$tools/bin"
  dpkg-deb --fsys-tarfile "$work"/prometheus_*.deb | tar -x -C "$work" ./usr/bin/promtool
  mv "$work/usr/bin/promtool" "$tools/bin/promtool"
  echo "install-deps: promtool $("$tools/bin/promtool" --version 2>&1 | head -n 1 | awk '{print $3}') is in $tools/bin"
fi
