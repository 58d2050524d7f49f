#!/usr/bin/env bash
# Installs the Debian packages this project builds against. Safe to run again: when everything is
# present it only asks dpkg and returns within a second.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  # Ninja: the Makefile configures the trees with it when present (see the Makefile's `generator`).
  ninja-build
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libcli11-dev libedit-dev
  openssl ca-certificates
  ccache
)

# `install-deps.sh clang` adds clang with its libFuzzer and sanitizer runtimes, for `make fuzz` and
# `make check-clang` only; the ordinary build and `make test` do not need them.
case "${1:-}" in
  "") ;;
  clang) packages+=(clang libclang-rt-dev) ;;
  *) echo "usage: $0 [clang]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the MCP client tests (the official MCP TypeScript SDK). Asked for by command,
# not by package: a Node.js from elsewhere (NodeSource's nodejs bundles npm) serves as well, and
# Debian's npm package would conflict with it.
if ! command -v node >/dev/null 2>&1 && ! command -v nodejs >/dev/null 2>&1; then
  missing+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n "$0" "$@"
  fi
  echo "install-deps: installing packages needs root; run as root:" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  # A fresh machine often has no package lists yet.
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
