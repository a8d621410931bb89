#!/usr/bin/env bash
# A download client on a real slow link: the client in a network namespace of
# its own, joined to the gateway's namespace by a veth pair whose
# gateway-to-client way is a token bucket of --rate (default 16kbit) with a
# small queue (burst 1600 bytes, limit 3000 bytes) and whose other way is
# --up (default 1mbit). The client asks for one file of K KiB (default 256,
# about 2 minutes at 16 kbit/s) and reads every block at once; in the same
# round plain TCP carries the same bytes over a link of its own made alike (a
# plain sender beside the gateways, a plain reader in the client's place).
# Every case of a round runs at once, each on its own link: for each idle
# time (下载空闲超时秒数, default 60 and 15 s) a gateway of this build and,
# with --before, one of the other build.
#
#   bench/slow_link.sh [--before BUILD_DIR] [--rounds N] [--kib K] [--rate RATE]
#                      [--up RATE] [--idle "60 15"] [--limit S]
#
# Per round and case: finished, or closed by the gateway at T s, or out of
# time (S seconds, default 480); its time, and its ratio to plain TCP's time
# in the same round; then the median ratio of each case over N rounds
# (default 6), and its median time against the link's floor (the bytes in
# full segments with their headers, at the rate). Each round takes as long as its slowest case (plain TCP: about
# 140 s for 256 KiB at 16 kbit/s), at most S.
#
# Needs root (network namespaces, veth, tc). The gateways and their
# upper-sims run in a namespace of their own too, so the links' addresses
# (198.18.0.0/15, kept for network benchmarks) are routed nowhere but between
# the two namespaces. Everything the script starts (processes by pid,
# namespaces with their links and queues) goes at exit, also on failure.
# Builds nothing: KELV_BUILD_DIR names this build (default build/), whose
# bench/download_clients runs the clients. KEEP_WORK=1 keeps the working folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
me=slow_link
before="" rounds=6 kib=256 rate=16kbit up=1mbit idles="60 15" limit=480
header() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; }
usage() { header >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --before) [ $# -ge 2 ] || usage; before=$(cd "$2" && pwd); shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --kib) [ $# -ge 2 ] || usage; kib=$2; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --up) [ $# -ge 2 ] || usage; up=$2; shift 2 ;;
    --idle) [ $# -ge 2 ] || usage; idles=$2; shift 2 ;;
    --limit) [ $# -ge 2 ] || usage; limit=$2; shift 2 ;;
    -h|--help) header; exit 0 ;;
    *) usage ;;
  esac
done
# shellcheck source=bench/download_gateways.sh
. "$root/bench/download_gateways.sh"
[ "$(id -u)" = 0 ] || { echo "$me: needs root (network namespaces and tc)" >&2; exit 2; }
need_builds "$build" ${before:+"$before"}
clients=$build/bench/download_clients
[ -x "$clients" ] || { echo "$me: $clients is missing; build first" >&2; exit 2; }
need_tools python3 iconv ip tc

top=$(mktemp -d "${TMPDIR:-/tmp}/kelv-slow-link.XXXXXX")
pids=()
start_namespaces
server_ns=kelv-slowlink-$$-gw

# Link $1: the gateway's end sl$1 (198.18.0.4i+1) in the server's namespace,
# the client's end in namespace $2 (198.18.0.4i+2); sets link_addr to the
# gateway's end.
add_link() {
  local i=$1 ns=$2
  ip -n "$server_ns" link add "sl$i" type veth peer name "cl$i" netns "$ns"
  ip -n "$server_ns" addr add "198.18.0.$((4 * i + 1))/30" dev "sl$i"
  ip -n "$ns" addr add "198.18.0.$((4 * i + 2))/30" dev "cl$i"
  ip -n "$server_ns" link set "sl$i" up
  ip -n "$ns" link set "cl$i" up
  ip netns exec "$server_ns" tc qdisc add dev "sl$i" root tbf rate "$rate" burst 1600 limit 3000
  ip netns exec "$ns" tc qdisc add dev "cl$i" root tbf rate "$up" burst 16k latency 100ms
  link_addr=198.18.0.$((4 * i + 1))
}

add_ns "$server_ns"
# The machine's own TCP settings in the namespaces (a new one may start from
# the kernel's defaults).
copy_tcp_settings() {
  local k
  for k in net.ipv4.tcp_congestion_control net.ipv4.tcp_rmem net.ipv4.tcp_wmem; do
    ip netns exec "$1" sysctl -qw "$k=$(sysctl -n "$k" | tr '\t' ' ')"
  done
}
copy_tcp_settings "$server_ns"

versions="after"
[ -z "$before" ] || versions="before after"
cases=(plain)
for idle in $idles; do
  for v in $versions; do cases+=("$v-$idle"); done
done
declare -A addr_of ns_of port_of
i=0
for c in "${cases[@]}"; do
  ns=kelv-slowlink-$$-c$i
  add_ns "$ns"
  copy_tcp_settings "$ns"
  add_link "$i" "$ns"
  ns_of[$c]=$ns addr_of[$c]=$link_addr
  i=$((i + 1))
done
bytes=$((kib * 1024))
# What the gateway sends for the file: a header of 80 bytes with each 4 KiB
# block, and the empty last block.
wire=$((bytes + (bytes / 4096 + 1) * 80))
# The least time the link takes for them: 1448 bytes a segment with 66 bytes
# of Ethernet, IP and TCP headers (with timestamps), at the rate in bits.
rate_bits=$(sed -E 's/^([0-9.]+)(bit|kbit|mbit)$/\1 \2/' <<<"$rate" |
  awk '{ print $1 * ($2 == "kbit" ? 1000 : $2 == "mbit" ? 1000000 : $2 == "bit" ? 1 : 0) }')
[ "$rate_bits" != 0 ] || fail "--rate takes bit, kbit or mbit"
floor=$(fixed "$wire * 1514 / 1448 * 8 / $rate_bits" 1)
for c in "${cases[@]}"; do
  [ "$c" != plain ] || continue
  v=${c%-*} idle=${c#*-}
  b=$build
  [ "$v" = after ] || b=$before
  download_file "$top/$c" link.bin "$bytes"
  start_gateway "$b" "$top/$c" "$idle" "$server_ns"
  port_of[$c]=$gw_port
done

echo "$me: $kib KiB over $rate (the other way $up), each case on a link of its own; builds: $versions" \
     "(after: $build${before:+, before: $before}); plain TCP carries $wire bytes, the link's floor $floor s"
describe() {  # case
  [ "$1" != plain ] || { echo "plain TCP"; return; }
  echo "idle ${1#*-} s, ${1%-*}"
}
declare -A ratios times
for r in $(seq 1 "$rounds"); do
  run=()
  ip netns exec "$server_ns" "$clients" send 0 "$wire" "$limit" > "$top/send-$r.out" &
  sender=$!
  pids+=("$sender")
  wait_for "$top/send-$r.out" READY "$sender" || fail "the plain sender did not start"
  ip netns exec "${ns_of[plain]}" "$clients" --to "${addr_of[plain]}" take "$(sed -n 's/^PORT=//p' "$top/send-$r.out")" \
    "$limit" > "$top/plain-$r.out" &
  run+=($!)
  for c in "${cases[@]}"; do
    [ "$c" != plain ] || continue
    ip netns exec "${ns_of[$c]}" "$clients" --to "${addr_of[$c]}" fast "${port_of[$c]}" link.bin 1 "$limit" \
      > "$top/$c-$r.out" &
    run+=($!)
  done
  pids+=("${run[@]}")
  for pid in "${run[@]}" "$sender"; do wait "$pid" || true; done
  line=$(cat "$top/plain-$r.out")
  plain=$(num "$line" seconds)
  [ "$(num "$line" outcome)" = finished ] || fail "round $r: plain TCP did not finish: $line"
  times[plain]="${times[plain]:-} $plain"
  echo "round $r: plain TCP: $plain s"
  for c in "${cases[@]}"; do
    [ "$c" != plain ] || continue
    line=$(cat "$top/$c-$r.out")
    took=$(num "$line" seconds) outcome=$(num "$line" outcome)
    case "$outcome" in
      finished) what="finished in $took s" ;;
      closed) what="closed at $(num "$line" closed_at) s, $(fixed "$(num "$line" bytes) / 1024" 0) KiB of $kib taken" ;;
      *) what="out of time after $took s, $(fixed "$(num "$line" bytes) / 1024" 0) KiB of $kib taken" ;;
    esac
    ratio=$(calc "$took / $plain")
    ratios[$c]="${ratios[$c]:-} $ratio"
    times[$c]="${times[$c]:-} $took"
    echo "round $r: $(describe "$c"): $what; $(fixed "$ratio")x plain TCP"
  done
done
echo
echo "medians over $rounds rounds (closed and out-of-time cases count their time):"
for c in "${cases[@]}"; do
  t=$(median "${times[$c]}")
  against=""
  [ -z "${ratios[$c]:-}" ] || against="; $(fixed "$(median "${ratios[$c]}")")x plain TCP of the same round"
  echo "  $(describe "$c"): $t s, $(fixed "$t / $floor")x the link's floor$against"
done
