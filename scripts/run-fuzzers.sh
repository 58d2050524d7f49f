#!/usr/bin/env bash
# Runs libFuzzer targets one after another (the machine is shared: one at a time), each for a
# bounded time, and prints one summary line per target.
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS TARGET...
#
# Each target starts from its committed seeds in fuzz/corpus/<target> and keeps what it finds new
# in BUILD_DIR/corpus/<target> (the committed corpus is only read). A crash, a leak, undefined
# behaviour, a failed property or an input slower than 10 s leaves its input in
# BUILD_DIR/findings/<target>/ and makes the script fail; commit such an input to
# fuzz/corpus/<target>/ with its fix, so that the replay test keeps it fixed. Full logs are in
# BUILD_DIR/logs/<target>.log. FUZZ_ARGS adds libFuzzer options to every run.
set -uo pipefail

build=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

# Inputs long enough for what each reader must meet: frames past the 64 KiB read buffer, JSON and
# arguments nested deep; configurations and URLs are short.
max_len() {
  case $1 in
    frames) echo 140000 ;;
    json | coerce) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

failed=0
for t in "$@"; do
  exe=$build/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $t ($exe)" >&2
    failed=1
    continue
  fi
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  log=$build/logs/$t.log
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$seconds" -timeout=10 -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" ${FUZZ_ARGS:-} \
    "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  verdict=clean
  if [ $status -ne 0 ]; then
    verdict="FAILED (exit $status; see $log and $build/findings/$t/)"
    failed=1
  fi
  printf 'fuzz %-7s %ss  runs %s  exec/s %s  cov %s  ft %s  corpus %s  %s\n' \
    "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$verdict"
done
exit $failed
