#!/usr/bin/env bash
# Regenerates the tool table of README.md (between the tools:begin and tools:end markers) from
# the plugin itself: `plugin-host tools --markdown`. A test compares the two, so the README cannot
# drift from the plugin. Run through `make readme-tools`; BUILD_DIR picks another build tree.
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
awk -v table="$table" '
  /^<!-- tools:begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /^<!-- tools:end -->$/   { skip = 0 }
  !skip                    { print }
' README.md >"$out"
cat "$out" >README.md
echo "README.md: tool table updated ($(grep -c '^| `' "$table") tools)"
