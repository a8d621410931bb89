#!/usr/bin/env bash
# A distant download client: the client in a network namespace of its own
# whose only way to the gateway is a userspace delay line (delay_line, built
# here) of a fixed one-way delay (default 40 ms, 80 ms round trip) with an
# optional loss; it asks for JOBS files of M MiB (default 8 of 1) at once on
# one connection and reads at once. The same client over loopback beside the
# gateway is the baseline: a gateway that keeps a distant client's blocks
# waiting shows here as a line time many times the loopback time.
#
#   bench/distant_download.sh [--before BUILD_DIR] [--rounds N] [--delay-ms D]
#                             [--loss "0 1"] [--jobs J] [--mib M] [--limit S]
#
# Each loss percentage (default 0 and 1) has a line of its own; the round trip
# through each is checked with ping first (about 2 D, else the run stops). N
# rounds (default 3), each: every line with each build (this one and, with
# --before, the other one), then loopback with each build, one after another.
# Per round: the time and MiB/s of each; at the end, the medians and the ratio
# line time / loopback time of each build (and after/before). A download out
# of its S seconds (default 300) counts its time and says so. Lossless
# through 80 ms: about a minute a round for a gateway whose blocks go one per
# send timer turn, ten seconds for one that keeps the link full.
#
# Needs root (network namespaces, TUN devices). The gateways run in a
# namespace of their own, so the lines' addresses (198.18.0.0/15, kept for
# network benchmarks) are routed nowhere but between the two namespaces.
# Everything the script starts (processes by pid, namespaces, the TUN devices,
# which go with their delay line) goes at exit, also on failure. Builds
# nothing: KELV_BUILD_DIR names this build (default build/), whose
# bench/download_clients and bench/delay_line run. KEEP_WORK=1 keeps the
# working folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
me=distant_download
before="" rounds=3 delay=40 losses="0 1" jobs=8 mib=1 limit=300
header() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; }
usage() { header >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --before) [ $# -ge 2 ] || usage; before=$(cd "$2" && pwd); shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --delay-ms) [ $# -ge 2 ] || usage; delay=$2; shift 2 ;;
    --loss) [ $# -ge 2 ] || usage; losses=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --mib) [ $# -ge 2 ] || usage; mib=$2; shift 2 ;;
    --limit) [ $# -ge 2 ] || usage; limit=$2; shift 2 ;;
    -h|--help) header; exit 0 ;;
    *) usage ;;
  esac
done
# shellcheck source=bench/download_gateways.sh
. "$root/bench/download_gateways.sh"
[ "$(id -u)" = 0 ] || { echo "$me: needs root (network namespaces and TUN devices)" >&2; exit 2; }
need_builds "$build" ${before:+"$before"}
clients=$build/bench/download_clients
line_prog=$build/bench/delay_line
for p in "$clients" "$line_prog"; do
  [ -x "$p" ] || { echo "$me: $p is missing; build first" >&2; exit 2; }
done
need_tools python3 iconv ip ping

top=$(mktemp -d "${TMPDIR:-/tmp}/kelv-distant.XXXXXX")
pids=()
start_namespaces
server_ns=kelv-distant-$$-gw

versions="after"
[ -z "$before" ] || versions="before after"
nversions=$(wc -w <<<"$versions") nlosses=$(wc -w <<<"$losses")
# The delay lines outlive every download of the run.
line_seconds=$((rounds * (nlosses + 1) * nversions * (limit + 5) + 120))

add_ns "$server_ns"
# Line $1 with loss $2 %: its delay line in the server's namespace with the
# gateways' end dl$1 (198.18.1.4i+1), its other end in a namespace of the
# client's own (198.18.1.4i+2); sets line_addr and line_ns.
add_line() {
  local i=$1 loss=$2 ns=kelv-distant-$$-c$1 out=$top/line-$1.out
  add_ns "$ns"
  ip netns exec "$server_ns" "$line_prog" "dl$i" "dc$i" "$delay" "$loss" "$line_seconds" > "$out" &
  pids+=($!)
  wait_for "$out" READY "$!" || fail "the delay line did not start: $(cat "$out")"
  ip -n "$server_ns" link set "dc$i" netns "$ns"
  ip -n "$server_ns" addr add "198.18.1.$((4 * i + 1))/30" dev "dl$i"
  ip -n "$ns" addr add "198.18.1.$((4 * i + 2))/30" dev "dc$i"
  ip -n "$server_ns" link set "dl$i" up
  ip -n "$ns" link set "dc$i" up
  line_addr=198.18.1.$((4 * i + 1)) line_ns=$ns
  local rtt
  rtt=$(ip netns exec "$ns" ping -q -c 10 -i 0.2 -W 2 "$line_addr" 2>/dev/null |
        sed -nE 's|.* = [0-9.]+/([0-9.]+)/.*|\1|p' || true)
  [ -n "$rtt" ] || fail "no ping through the line of loss $loss %"
  [ "$(calc "$rtt >= 2 * $delay && $rtt < 2 * $delay + 60")" = 1 ] ||
    fail "the round trip through the line of loss $loss % is $rtt ms, not about $((2 * delay)) ms"
  echo "$me: line of loss $loss %: ping round trip $rtt ms (average of 10)"
}

declare -A line_addr_of line_ns_of port_of
i=0
for loss in $losses; do
  add_line "$i" "$loss"
  line_addr_of[$loss]=$line_addr line_ns_of[$loss]=$line_ns
  i=$((i + 1))
done
for v in $versions; do
  b=$build
  [ "$v" = after ] || b=$before
  download_file "$top/$v" one.bin $((mib << 20))
  start_gateway "$b" "$top/$v" 60 "$server_ns"
  port_of[$v]=$gw_port
done
echo "$me: $jobs files of $mib MiB at once on one connection, $delay ms each way; builds: $versions" \
     "(after: $build${before:+, before: $before})"

declare -A times
# One download: where (a loss percentage, or lo), version, round.
download() {
  local where=$1 v=$2 r=$3 line took what out=$top/fast.out
  # In the background, so that a stop of the script ends it at once.
  if [ "$where" = lo ]; then
    ip netns exec "$server_ns" "$clients" fast "${port_of[$v]}" one.bin "$jobs" "$limit" > "$out" &
  else
    ip netns exec "${line_ns_of[$where]}" "$clients" --to "${line_addr_of[$where]}" \
      fast "${port_of[$v]}" one.bin "$jobs" "$limit" > "$out" &
  fi
  pids+=($!)
  wait "$!" || true
  line=$(cat "$out")
  took=$(num "$line" seconds)
  [ -n "$took" ] || fail "round $r, $where, $v: the client failed: $line"
  what=""
  [ "$(num "$line" outcome)" = finished ] || what=" ($(num "$line" outcome), $(num "$line" done) of $jobs files)"
  times[$where-$v]="${times[$where-$v]:-} $took"
  local label="loopback"
  [ "$where" = lo ] || label="line, loss $where %"
  echo "round $r, $label, $v: $took s, $(fixed "$(num "$line" bytes_per_second) / 1048576" 3) MiB/s," \
       "client's rtt $(num "$line" rtt_ms) ms$what"
}
for r in $(seq 1 "$rounds"); do
  for loss in $losses; do
    for v in $versions; do download "$loss" "$v" "$r"; done
  done
  for v in $versions; do download lo "$v" "$r"; done
done

echo
total_mib=$((jobs * mib))
echo "medians of $rounds rounds ($total_mib MiB each):"
for v in $versions; do
  lo=$(median "${times[lo-$v]}")
  echo "  $v, loopback: $lo s, $(fixed "$total_mib / $lo" 3) MiB/s"
  for loss in $losses; do
    t=$(median "${times[$loss-$v]}")
    echo "  $v, line of $((2 * delay)) ms, loss $loss %: $t s, $(fixed "$total_mib / $t" 3) MiB/s;" \
         "line time / loopback time $(fixed "$t / $lo")"
  done
done
if [ -n "$before" ]; then
  for loss in $losses; do
    echo "  line, loss $loss %: after/before time $(fixed "$(median "${times[$loss-after]}") / $(median "${times[$loss-before]}")")"
  done
fi
