#!/usr/bin/env bash
# The simulated upper system alone, by its number of answering threads: for
# each thread count, upper-sim is started afresh and bench/upper_sim_load
# drives its asynchronous link as the gateway does (one link connection, the
# positions query 5303 of an account whose answer has about the size asked).
# Tells whether more threads give more answers, so that a load run through
# the gateway can be read against the simulator's own limit.
#
#   bench/upper_sim_threads.sh [--seconds S] [--threads "1 2 4"] [--size B] [--window N]
#
# S seconds per run (default 3), the thread counts to try (default "1 2 4"),
# B bytes of the upper answer's rows (default 4096), N requests in flight
# (default 512). Builds nothing: run scripts/build first; KELV_BUILD_DIR names
# another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
seconds=3 counts="1 2 4" size=4096 window=512
usage() { sed -n '2,14p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --threads) [ $# -ge 2 ] || usage; counts=$2; shift 2 ;;
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --window) [ $# -ge 2 ] || usage; window=$2; shift 2 ;;
    *) usage ;;
  esac
done
whole() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
whole "$seconds" 1 60 || { echo "upper_sim_threads: --seconds must be 1 to 60" >&2; exit 2; }
whole "$size" 64 9600 || { echo "upper_sim_threads: --size must be 64 to 9600" >&2; exit 2; }
whole "$window" 1 100000 || { echo "upper_sim_threads: --window must be 1 to 100000" >&2; exit 2; }
for t in $counts; do whole "$t" 1 16 || { echo "upper_sim_threads: thread counts are 1 to 16" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-sim-threads.XXXXXX")
sim_pid=""
cleanup() {  # only what this script started, by its process id
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"
# One position row of the answer is about 64 bytes; at most 150 rows.
rows=$(( (size + 32) / 64 ))
[ "$rows" -ge 1 ] || rows=1
{
  echo "account 990101 password=222222 name=查询 rights=1234 branch=0 tabconfirm=1 message=0"
  echo "exchange 990101 type=F1 name=上海期货交易所 futures_account=SH00990101"
  for c in $(seq -w 1 150); do
    echo "contract c$c exchange=F1 name=合约$c price=3500 hand=10 margin=0.09 step=1"
    [ "$((10#$c))" -le "$rows" ] && echo "position 990101 contract=c$c bs=1 amount=3 average_price=3480"
  done
} > "$work/accounts.txt"

echo "== upper-sim alone by answering threads: $(nproc) cores, $seconds s per run, $window in flight,"
echo "   positions answer of $rows rows; load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %12s %9s %9s   %s\n' threads "answers/s" "p50 ms" "p99 ms" "vs 1 thread"
base=""
for t in $counts; do
  "$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
    --port 0 --log "$work/upper-sim.log" --threads "$t" --request-log off --run-seconds 300 \
    < /dev/null > "$work/upper-sim.out" 2>&1 &
  sim_pid=$!
  port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^ASYNC_PORT=//p' "$work/upper-sim.out")
    [ -n "$port" ] && grep -q READY "$work/upper-sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/upper-sim.out" >&2; echo "upper_sim_threads: upper-sim did not start" >&2; exit 1; }
  line=$("$build/bench/upper_sim_load" --deploy "$work/Deployment.conf" --port "$port" --func 5303 \
    --body "0|x|990101|222222|||||||||" --seconds "$seconds" --window "$window" --json) ||
    { echo "upper_sim_threads: not every request was answered: $line" >&2; exit 1; }
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  num() { sed -nE "s/.*\"$1\":(-?[0-9.]+).*/\1/p" <<<"$line"; }
  rate=$(num per_second)
  [ -n "$base" ] || base=$rate
  printf '%-8s %12s %9s %9s   %sx\n' "$t" "$rate" "$(num p50_ms)" "$(num p99_ms)" \
    "$(awk "BEGIN { printf \"%.2f\", $rate / $base }")"
done
