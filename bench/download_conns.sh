#!/usr/bin/env bash
# Download connections on loopback, two gateways side by side in one run: the
# memory that connections which ask for a file and never read make the kernel
# and the gateway hold, and the download rate of one fast client, each figure
# of this build against the same figure of another build (the one before a
# change) measured in the same run, since the machine is shared and noisy.
# With --slow it runs the real-scale slow readers instead, against this build
# and, with --before, the other build side by side.
#
#   bench/download_conns.sh --before BUILD_DIR [--holders "32 256"] [--rounds R]
#   bench/download_conns.sh --slow [--before BUILD_DIR] [--seconds S] [--slow-mib M]
#                          [--idle "60 15"] [--readers IDLE "SPEC ..."]
#
# BUILD_DIR is a build folder of the other version (kelvanor, upper-sim,
# watchdog, mkdeploy). Holders: numbers of never-reading connections, each
# from a loopback address of its own, each asking for an 8 MiB file, measured
# after 25 s (at the send timer's 200 KiB/s a job fills 4 MiB in 21 s). R rounds
# (default 3) of the fast client, alternating between the two gateways: one
# connection asking for 8 files of 1 MiB at once and reading at once.
# --slow: for each idle time (下载空闲超时秒数, default 60 and 15 s) a gateway of
# each build, and against each at once for S seconds (default 330) its
# readers, each asking for a file of M MiB (default 20, more than any reads
# in the run). A reader SPEC is lo:P (one block, then a pause of P s, with
# loopback's segments and buffers), 1460:P (the same over 1460-byte
# segments), none (asks and never reads) or byte:E (one byte every E s).
# Defaults: idle 60: 1460:1 1460:5 lo:5 lo:10 lo:20 lo:40 none byte:59;
# idle 15: 1460:2 1460:5 lo:2 lo:5 lo:10 none. For each reader: kept to the
# end or closed at T s, the blocks it took and its longest wait for a block;
# then the slowest pace kept at each idle time. About S + 20 s.
# Builds nothing; KELV_BUILD_DIR names this build (default build/), whose
# bench/download_clients runs the clients. KEEP_WORK=1 keeps the working folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
me=download_conns
before="" holders="32 256" rounds=3 slow=0 seconds=330 fill=25 slow_mib=20 idles="60 15"
declare -A readers=(
  [60]="1460:1 1460:5 lo:5 lo:10 lo:20 lo:40 none byte:59"
  [15]="1460:2 1460:5 lo:2 lo:5 lo:10 none"
)
usage() { sed -n '2,31p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --before) [ $# -ge 2 ] || usage; before=$(cd "$2" && pwd); shift 2 ;;
    --holders) [ $# -ge 2 ] || usage; holders=$2; shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --slow) slow=1; shift ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --slow-mib) [ $# -ge 2 ] || usage; slow_mib=$2; shift 2 ;;
    --idle) [ $# -ge 2 ] || usage; idles=$2; shift 2 ;;
    --readers) [ $# -ge 3 ] || usage; readers[$2]=$3; shift 3 ;;
    -h|--help) sed -n '2,31p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
[ "$slow" = 1 ] || [ -n "$before" ] || usage
# shellcheck source=bench/download_gateways.sh
. "$root/bench/download_gateways.sh"
need_builds "$build" ${before:+"$before"}
clients=$build/bench/download_clients
[ -x "$clients" ] || { echo "$me: $clients is missing; build first" >&2; exit 2; }
need_tools python3 iconv ss

top=$(mktemp -d "${TMPDIR:-/tmp}/kelv-download-conns.XXXXXX")
pids=()
cleanup() {
  stop_started
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "$me: working folders kept: $top"; else rm -rf "$top"; fi
}
trap cleanup EXIT

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
tcp_mem_pages() { sed -n 's/^TCP:.* mem \([0-9]*\).*/\1/p' /proc/net/sockstat; }
# Bytes the kernel holds queued for sending on the gateway's end of its
# established connections (skmem w), summed: skmem_sum PORT
skmem_sum() {
  ss -tmnH state established "( sport = :$1 )" 2>/dev/null |
    grep -o 'skmem:([^)]*)' | sed -E 's/.*,w([0-9]+),.*/\1/' | awk '{ s += $1 } END { print s + 0 }'
}

# One slow reader of SPEC (see the header) against PORT, its JSON line in OUT.
start_reader() {
  local spec=$1 port=$2 out=$3 kind=${1%%:*} pace=${1#*:} ms
  ms=$(calc "int($pace * 1000)")
  case "$kind" in
    lo) "$clients" slow "$port" slow.bin "$ms" 0 "$seconds" > "$out" & ;;
    1460) "$clients" slow "$port" slow.bin "$ms" 1460 "$seconds" > "$out" & ;;
    none) "$clients" trickle "$port" slow.bin 0 "$seconds" > "$out" & ;;
    byte) "$clients" trickle "$port" slow.bin "$pace" "$seconds" > "$out" & ;;
    *) fail "unknown reader $spec" ;;
  esac
  pids+=($!)
  reader_pids+=($!)
}

describe_reader() {  # spec
  case "${1%%:*}" in
    lo) echo "loopback, a block per ${1#*:} s" ;;
    1460) echo "1460-byte segments, a block per ${1#*:} s" ;;
    none) echo "reads nothing" ;;
    byte) echo "one byte per ${1#*:} s" ;;
  esac
}

if [ "$slow" = 1 ]; then
  versions="after"
  [ -z "$before" ] || versions="before after"
  declare -A dir_of
  reader_pids=()
  for idle in $idles; do
    [ -n "${readers[$idle]:-}" ] || fail "no readers for idle time $idle (--readers $idle SPEC)"
    for v in $versions; do
      b=$build
      [ "$v" = after ] || b=$before
      w="$top/slow-$v-$idle"
      download_file "$w" slow.bin $((slow_mib << 20))
      start_gateway "$b" "$w" "$idle"
      dir_of[$v-$idle]=$w
      i=0
      for spec in ${readers[$idle]}; do
        start_reader "$spec" "$gw_port" "$w/reader-$i.out"
        i=$((i + 1))
      done
    done
  done
  echo "$me: slow readers for $seconds s, each asking for $slow_mib MiB; builds: $versions" \
       "(after: $build${before:+, before: $before})"
  # The readers end by themselves within their time.
  for pid in "${reader_pids[@]}"; do wait "$pid" || true; done
  declare -A paces  # idle-version-kind: "pace:kept|closed ..."
  for idle in $idles; do
    for v in $versions; do
      w=${dir_of[$v-$idle]}
      i=0
      for spec in ${readers[$idle]}; do
        line=$(grep outcome "$w/reader-$i.out" || true)
        i=$((i + 1))
        outcome=$(num "$line" outcome) closed=$(num "$line" closed_at)
        case "$outcome" in
          open|finished) what="kept to the end" ;;
          closed) what="closed at $closed s" ;;
          *) what="no outcome (the reader failed)" ;;
        esac
        case "${spec%%:*}" in
          none|byte) detail="$(num "$line" bytes) bytes taken" ;;
          *) detail="$(num "$line" blocks) blocks taken, longest wait for a block $(num "$line" longest_wait) s" ;;
        esac
        echo "idle $idle s, $v, $(describe_reader "$spec"): $what; $detail"
        case "${spec%%:*}" in
          lo|1460) paces[$idle-$v-${spec%%:*}]+=" ${spec#*:}:${outcome/open/kept}" ;;
        esac
      done
      echo "idle $idle s, $v: closed for taking nothing (log lines): $(log_count "$w" '客户端长时间不接收下载数据')"
    done
  done
  # The slowest pace kept with every faster pace tried kept too, then every
  # pace tried with what became of it.
  bound() {
    local slowest="" broken=0 p all=""
    for p in $(tr ' ' '\n' <<<"${paces[$1]:-}" | grep . | sort -t: -k1,1g); do
      all+=" ${p%%:*} s ${p#*:},"
      if [ "${p#*:}" = closed ] || [ "${p#*:}" = "" ]; then broken=1; elif [ "$broken" = 0 ]; then slowest=${p%%:*}; fi
    done
    all=${all# }
    if [ -n "$slowest" ]; then printf 'a block per %s s' "$slowest"; else printf 'none'; fi
    printf ' (%s)' "${all%,}"
  }
  echo
  echo "idle time against the slowest pace kept, every faster pace tried kept too (loopback / 1460-byte segments):"
  for idle in $idles; do
    for v in $versions; do
      echo "  idle $idle s, $v: loopback: $(bound "$idle-$v-lo") / 1460-byte segments: $(bound "$idle-$v-1460")"
    done
  done
  exit 0
fi

declare -A port pid
for v in before after; do
  download_file "$top/$v" big.bin $((8 << 20))
  download_file "$top/$v" one.bin $((1 << 20))
done
start_gateway "$before" "$top/before" 600
port[before]=$gw_port pid[before]=$gw_pid
start_gateway "$build" "$top/after" 600
port[after]=$gw_port pid[after]=$gw_pid

# The fast client, alternating so that both see the same noise.
declare -A rates
for r in $(seq 1 "$rounds"); do
  for v in before after; do
    line=$("$clients" fast "${port[$v]}" one.bin 8) || fail "the fast client of $v failed: $line"
    rates[$v]="${rates[$v]:-} $(num "$line" bytes_per_second)"
  done
done
mb=$(median "${rates[before]}") ma=$(median "${rates[after]}")
echo "fast client, 8 files of 1 MiB at once: before $(calc "$mb / 1048576") MiB/s, after $(calc "$ma / 1048576") MiB/s" \
     "(median of $rounds), after/before $(calc "$ma / $mb"); the send timer's own pace is 1.56 MiB/s"

for n in $holders; do
  for v in before after; do
    p=${port[$v]} g=${pid[$v]}
    rss0=$(rss_kb "$g") mem0=$(tcp_mem_pages)
    "$clients" hold "$p" big.bin "$n" $((fill + 6)) > "$top/hold.out" &
    h=$!
    pids+=("$h")
    wait_for "$top/hold.out" READY "$h" || fail "the holders did not connect"
    sleep "$fill"
    held=$(skmem_sum "$p") rss1=$(rss_kb "$g") mem1=$(tcp_mem_pages)
    wait "$h"
    echo "$n never-reading connections, $v: kernel send queues $(calc "$held / 1048576") MiB" \
         "($(calc "$held / $n / 1024") KiB each); TCP memory of the whole machine +$(calc "($mem1 - $mem0) * 4 / 1024") MiB;" \
         "gateway RSS +$(calc "($rss1 - $rss0) / 1024") MiB"
    sleep 2
  done
done
