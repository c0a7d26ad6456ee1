#!/usr/bin/env bash
# sysroot.sh ARCH SYSROOT PACKAGE...
#
# Unpacks Debian's ARCH build of PACKAGE... and of everything they depend on into SYSROOT,
# without installing anything: libsimdjson-dev and prometheus-cpp-dev are not Multi-Arch:
# same, so apt cannot hold them for two architectures at once. The .deb files stay in
# SYSROOT.debs and are fetched only once. SYSROOT/.packages gets one file per package
# naming the files it unpacked (what the notices step reads), and SYSROOT/.stamp the
# package list (and this script's hash) it was made from, so that running it again for the
# same list leaves the folder alone.
#
# Absolute symbolic links are turned into links inside SYSROOT: the linker follows them on
# this machine, where /usr/lib/<arch triplet> holds nothing of ARCH.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 ARCH SYSROOT PACKAGE..." >&2
  exit 2
fi
arch=$1 sysroot=$2
shift 2
wanted=("${@/%/:$arch}")
stamp="$arch ${*} $(sha256sum "$0" | cut -c1-16)"
if [ -f "$sysroot/.stamp" ] && [ "$(cat "$sysroot/.stamp")" = "$stamp" ]; then
  echo "sysroot: $sysroot is up to date"
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx "$arch" && [ "$(dpkg --print-architecture)" != "$arch" ]; then
  echo "sysroot: apt knows no $arch packages; run tools/install-deps.sh --cross first" >&2
  exit 1
fi

# Every package the wanted ones pull in, from the recursive dependency list (alternatives
# included; apt marks virtual packages '<...>'). It also names packages of other
# architectures: tools that are Multi-Arch: foreign resolve to this machine's, and with more
# foreign architectures known, to theirs. Only ARCH's packages and those of architecture
# "all" (headers, data; listed without a suffix) go into the sysroot.
mapfile -t listed < <(apt-cache depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${wanted[@]}" |
  grep -v '^ ' | grep -v '^<' | sort -u)
packages=()   # name:ARCH, or name for architecture "all"
unsuffixed=()
for p in "${listed[@]}"; do
  case "$p" in
    *:"$arch") packages+=("$p") ;;
    *:*) ;;
    *) unsuffixed+=("$p") ;;
  esac
done
if [ ${#unsuffixed[@]} -gt 0 ]; then
  mapfile -t all < <(apt-cache show --no-all-versions "${unsuffixed[@]}" 2>/dev/null |
    awk '/^Package:/ { name = $2 } /^Architecture: all$/ { print name }' | sort -u)
  packages+=("${all[@]}")
fi
echo "sysroot: ${#packages[@]} Debian $arch packages for ${#wanted[@]} requested"

# The .deb of a package (name:ARCH or name) in the download folder, if it is there.
deb_of() {
  local name=${1%%:*} kind=all
  [ "$1" = "$name" ] || kind=$arch
  compgen -G "$debs/${name}_*_${kind}.deb" | sort | tail -n 1
}

debs=$sysroot.debs
mkdir -p "$debs"
download=(apt-get download -q)
if [ "$(id -u)" -eq 0 ]; then download+=(-o APT::Sandbox::User=root); fi
missing=()
for p in "${packages[@]}"; do
  [ -n "$(deb_of "$p")" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "sysroot: downloading ${#missing[@]} packages into $debs"
  (cd "$debs" && "${download[@]}" "${missing[@]}")
fi

rm -rf "$sysroot"
mkdir -p "$sysroot/.packages"
for p in "${packages[@]}"; do
  name=${p%%:*}
  deb=$(deb_of "$p") || { echo "sysroot: apt-get download left no .deb for $p" >&2; exit 1; }
  dpkg-deb -x "$deb" "$sysroot"
  dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); if ($6 != "/" && $1 !~ /^d/) print $6 }' \
    > "$sysroot/.packages/$name"
done
# Absolute links point at this machine's files; point them into the sysroot instead.
find "$sysroot" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfn "$sysroot$(readlink "$link")" "$link"
done
printf '%s' "$stamp" > "$sysroot/.stamp"
echo "sysroot: $sysroot holds ${#packages[@]} packages"
