#!/usr/bin/env bash
# The plugin end to end, the way a person would try it: start the stand-in Plotra service on a
# free port, then drive build/plotra-plugin through plugin-host: store a token, list the tools,
# create a project, generate and read its stages, and show what a failing call looks like.
#
# Run through `make demo` (which installs and builds first). BUILD_DIR picks another build tree.
# Exits non-zero on any unexpected failure; the service is stopped on every way out.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
for bin in plugin-host plotra-devservice plotra-plugin; do
  if [[ ! -x "$build/$bin" ]]; then
    echo "demo: $build/$bin is missing; run make demo (or make build) first" >&2
    exit 1
  fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/plotra-demo.XXXXXX")"
config="$tmp/plotra-config.json"
service_pid=""

cleanup() {
  local status=$?
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "demo: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

bold=""; dim=""; reset=""
if [[ -t 1 ]]; then bold=$'\e[1m'; dim=$'\e[2m'; reset=$'\e[0m'; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$reset"; }
show() { printf '%s$ %s%s\n' "$dim" "$*" "$reset"; }

# plugin-host against the plugin, with the demo's configuration file.
host() { "$build/plugin-host" --timeout 10 --config-file "$config" "$@" -- "$build/plotra-plugin"; }

# A token made up for this run: the service accepts it, the plugin stores it, nobody prints it.
# It travels in the environment and on standard input, never on a command line, where every user
# of the machine could read it (ps): the way the README tells to handle a real one.
token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
export PLOTRA_DEV_TOKEN="$token" PLOTRA_TOKEN="$token"

step "Start the stand-in Plotra service on a free port of 127.0.0.1"
show "PLOTRA_DEV_TOKEN=... plotra-devservice --port 0"
"$build/plotra-devservice" --port 0 >"$tmp/service.out" 2>"$tmp/service.log" &
service_pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^listening on //p' "$tmp/service.out")"
  [[ -n "$url" ]] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$tmp/service.log" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$url" ]] || { echo "demo: the service did not start within 10 seconds" >&2; exit 1; }
echo "service: $url"

step "1. Store the token and the service address (plotra_set_token)"
show "printf '%s' \"\$PLOTRA_TOKEN\" | plugin-host --config-file plotra-config.json call plotra_set_token token=@/dev/stdin base_url=$url"
printf '%s' "$PLOTRA_TOKEN" | host call plotra_set_token token=@/dev/stdin "base_url=$url"
echo "config file written with mode $(stat -c '%a' "$config"); the host keeps (token masked):"
host -q shell <<<"config"

step "2. List the tools"
show "plugin-host tools"
tools="$(host tools)"
sed -n '1,13p' <<<"$tools"
echo "    ... (plugin-host tools prints all of them; --json and --markdown also work)"

step "3. Create a project (plotra_create_project)"
show "plugin-host call plotra_create_project project_name=咖啡馆的秘密 ... episode_count=3"
created="$(host call plotra_create_project project_name=咖啡馆的秘密 \
  user_inspiration=社恐咖啡店主与每天同一时间出现的常客之间的双向暗恋 episode_count=3 \
  'scenes=["街角咖啡馆","天台"]')"
echo "$created"
project="$(sed -n 's/^  "project_id": \([0-9]*\),*$/\1/p' <<<"$created")"
[[ -n "$project" ]] || { echo "demo: no project_id in the answer" >&2; exit 1; }

step "4. Generate a synopsis, then the outline and the episode details"
show "plugin-host call plotra_generate_synopsis project_id=$project event_card_sequence='[...]'"
host call plotra_generate_synopsis "project_id=$project" 'event_card_sequence=["初遇","误会","告白"]'
show "plugin-host call plotra_generate_outline project_id=$project"
host call plotra_generate_outline "project_id=$project" >/dev/null && echo "(outline generated)"
show "plugin-host call plotra_generate_detail project_id=$project"
host call plotra_generate_detail "project_id=$project" >/dev/null && echo "(detail generated)"

step "5. Read the versions, a character and an episode"
show "plugin-host call plotra_list_synopsis_versions project_id=$project"
host call plotra_list_synopsis_versions "project_id=$project"
show "plugin-host call plotra_synopsis_version_character project_id=$project version_number=1 character_order=1"
host call plotra_synopsis_version_character "project_id=$project" version_number=1 character_order=1
show "plugin-host call plotra_detail_version_episode project_id=$project version_number=1 episode_number=1"
host call plotra_detail_version_episode "project_id=$project" version_number=1 episode_number=1

step "6. A failing call: a project that does not exist"
show "plugin-host call plotra_project_status project_id=999"
if host call plotra_project_status project_id=999; then failed=0; else failed=$?; fi
if [[ $failed -ne 1 ]]; then
  echo "demo: expected exit status 1 for the failing call, got $failed" >&2
  exit 1
fi
echo "(exit status $failed, as for every call whose result has success=false)"

step "7. Stop the service"
kill "$service_pid"
wait "$service_pid" || true
service_pid=""
echo "the service answered $(grep -c ' INFO request ' "$tmp/service.log") requests; its log has no token: $(grep -c -- "$token" "$tmp/service.log" || true) matches"
if grep -q -- "$token" "$tmp/service.log"; then
  echo "demo: the token appeared in the service log" >&2
  exit 1
fi

printf '\n%sDemo finished.%s Try it yourself: build/plugin-host --help\n' "$bold" "$reset"
