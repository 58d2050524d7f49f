#!/usr/bin/env bash
# Installs the MCP TypeScript SDK that the MCP client tests use (McpClientTest), pinned by
# tests/tools/mcp-client/package-lock.json, into a build tree's folder for those tests:
#
#   scripts/mcp-client-sdk.sh BUILD_DIR/tests/tools/mcp-client
#
# The Makefile runs it before it builds a tree for the tests, so that a registry out of reach stops
# `make test` at once, with one line that says what could not be fetched and what to set, and not
# as a missing module in one test after minutes of building. The build runs it too (for a tree
# built by hand); it does nothing when the SDK is in place for the lock file as it is.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/tests/tools/mcp-client
dir=${1:?usage: $0 FOLDER}
stamp=$dir/npm-ci.stamp

mkdir -p "$dir"
if [[ -f $stamp && -d $dir/node_modules && $stamp -nt $src/package-lock.json &&
      $stamp -nt $src/package.json ]]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "mcp-client-sdk: npm is not installed; the MCP client tests need Node.js and npm: run scripts/install-deps.sh test" >&2
  exit 1
fi

cp "$src/package.json" "$src/package-lock.json" "$dir/"
log=$dir/npm-ci.log
if (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --prefer-offline --loglevel=error) >"$log" 2>&1; then
  touch "$stamp"
  exit 0
fi

# One line: what was wanted, from where, npm's own reason, and what to set.
sdk=$(sed -n 's/^ *"@modelcontextprotocol\/sdk": *"\([^"]*\)".*/\1/p' "$src/package.json" | head -n 1)
registry=$(cd "$dir" && npm config get registry 2>/dev/null)
code=$(sed -n -E 's/^npm (ERR!|error) code //p' "$log" | head -n 1)
request=$(grep -m 1 -o -E 'request to .* failed.*' "$log")
reason=${code}${request:+ (${request})}
[[ -n $reason ]] || reason=$(grep -m 1 -E '^npm (ERR!|error) ' "$log" | sed -E 's/^npm (ERR!|error) //')
echo "mcp-client-sdk: npm could not fetch @modelcontextprotocol/sdk ${sdk:-?} (for the MCP client tests) from ${registry:-the npm registry}${reason:+: $reason}; behind a proxy set https_proxy and http_proxy (or npm config set proxy / https-proxy), for a private certificate authority set NODE_EXTRA_CA_CERTS (or npm config set cafile), then run make again (npm's output: $log)" >&2
exit 1
