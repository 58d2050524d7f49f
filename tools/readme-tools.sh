#!/usr/bin/env bash
# Regenerates the tool table of README.md (between the tools:begin and tools:end markers) from
# the plugin itself: `plugin-host tools --markdown`; and with it the counts the prose gives ("N
# tools": every tool; "N operations": the catalogue's, every tool but plotra_set_token). Tests
# compare both with the plugin, so the README cannot drift from it. Run through `make
# readme-tools`; BUILD_DIR picks another build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
table="$(mktemp)"
out="$(mktemp)"
trap 'rm -f "$table" "$out"' EXIT
"$build/plugin-host" -q --no-config-file tools --markdown -- "$build/plotra-plugin" >"$table"
grep -q '^<!-- tools:begin -->$' README.md && grep -q '^<!-- tools:end -->$' README.md || {
  echo "readme-tools: README.md lacks the tools:begin / tools:end markers" >&2
  exit 1
}
tools="$(grep -c '^| `' "$table")"
operations="$(grep '^| `' "$table" | grep -vc '^| `plotra_set_token`')"
awk -v table="$table" '
  /^<!-- tools:begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /^<!-- tools:end -->$/   { skip = 0 }
  !skip                    { print }
' README.md |
  sed -E "/^<!-- tools:begin -->\$/,/^<!-- tools:end -->\$/!{
    s/\\b[0-9]+ tools\\b/$tools tools/g
    s/\\b[0-9]+ operations\\b/$operations operations/g
  }" >"$out"
cat "$out" >README.md
echo "README.md: tool table and counts updated ($tools tools, $operations operations)"
