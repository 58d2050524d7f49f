#!/usr/bin/env bash
# Installs the Debian packages a command of the Makefile needs, and nothing more. Safe to run
# again: when everything is present it only asks dpkg and returns within a second.
#
#   install-deps.sh          the compiler toolchain and the libraries: what `make build`,
#                            `make demo` and `make install` need
#   install-deps.sh test     the same, and what only the tests use: Node.js with npm, which run
#                            the MCP client tests, and the openssl tool, which makes the TLS
#                            tests' certificates (`make test`, `make check`); for `make test`
#                            also clang with its sanitizer runtimes (test clang)
#   install-deps.sh deb      the same as the first, and dpkg-dev (dpkg-shlibdeps) and help2man
#                            for the package and its man pages (`make deb`)
#   install-deps.sh clang    the same as the first, and clang with its libFuzzer and sanitizer
#                            runtimes (`make test`'s sanitizer trees, `make fuzz`,
#                            `make check-clang`)
set -euo pipefail

# The compiler and CMake are most of the download (gcc-12, g++-12 and cpp-12 about 40 MB, CMake
# with the libraries it brings about 20 MB); build-essential would add dpkg-dev, which only the
# package needs.
packages=(
  g++ cmake make pkg-config
  # Ninja: the Makefile configures the trees with it when present (see the Makefile's `generator`).
  ninja-build
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libcli11-dev libedit-dev
  ca-certificates
  ccache
)

want_node=0
for what in "$@"; do
  case "$what" in
    test) want_node=1; packages+=(openssl) ;;
    deb) packages+=(dpkg-dev help2man) ;;
    clang) packages+=(clang libclang-rt-dev) ;;
    *) echo "usage: $0 [test | deb | clang]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the MCP client tests (the official MCP TypeScript SDK), and nothing else
# does: with their own dependencies they are most of what a fresh machine would download, so only
# the test commands ask for them. Asked for by command, not by package: a Node.js from elsewhere
# (NodeSource's nodejs bundles npm) serves as well, and Debian's npm package would conflict with it.
if [ "$want_node" -eq 1 ]; then
  if ! command -v node >/dev/null 2>&1 && ! command -v nodejs >/dev/null 2>&1; then
    missing+=(nodejs)
  fi
  if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
  fi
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
