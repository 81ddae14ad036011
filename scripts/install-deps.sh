#!/usr/bin/env bash
# The one install step: every Debian package the build and the tests need.
set -euo pipefail

packages=(
  cmake ninja-build g++ lld pkg-config ccache
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libspdlog-dev libfmt-dev libzstd-dev zstd
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libpg-query-dev libtsl-ordered-map-dev libsnappy-dev liblz4-dev libre2-dev
  libflatbuffers-dev flatbuffers-compiler
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on some machines.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if [[ ! -d /var/lib/apt/lists || -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]] \
     || ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
    $SUDO apt-get update -q
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
