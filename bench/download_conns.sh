#!/usr/bin/env bash
# Download connections on loopback, two gateways side by side in one run: the
# memory that connections which ask for a file and never read make the kernel
# and the gateway hold, and the download rate of one fast client, each figure
# of this build against the same figure of another build (the one before a
# change) measured in the same run, since the machine is shared and noisy.
# With --slow it also runs the real-scale slow readers against this build.
#
#   bench/download_conns.sh --before BUILD_DIR [--holders "32 256"] [--rounds R]
#   bench/download_conns.sh --slow [--seconds S] [--slow-mib M]
#
# BUILD_DIR is a build folder of the other version (kelvanor, upper-sim,
# watchdog, mkdeploy). Holders: numbers of never-reading connections, each
# from a loopback address of its own, each asking for an 8 MiB file, measured
# after 25 s (at the send timer's 200 KiB/s a job fills 4 MiB in 21 s). R rounds
# (default 3) of the fast client, alternating between the two gateways: one
# connection asking for 8 files of 1 MiB at once and reading at once.
# --slow: one block every 5 s, one block a second with 1460-byte segments,
# and one byte every 59 s, against the default idle time of 60 s, for S
# seconds (default 330) at once, each asking for a file of M MiB (default 8;
# a smaller one lets the slow readers finish it). Builds nothing; KELV_BUILD_DIR names this
# build (default build/). KEEP_WORK=1 keeps the working folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
before="" holders="32 256" rounds=3 slow=0 seconds=330 fill=25 slow_mib=8
usage() { sed -n '2,22p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --before) [ $# -ge 2 ] || usage; before=$(cd "$2" && pwd); shift 2 ;;
    --holders) [ $# -ge 2 ] || usage; holders=$2; shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --slow) slow=1; shift ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --slow-mib) [ $# -ge 2 ] || usage; slow_mib=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
[ "$slow" = 1 ] || [ -n "$before" ] || usage
for b in "$build" ${before:+"$before"}; do
  for p in service/kelvanor tools/upper-sim/upper-sim tools/watchdog/watchdog tools/mkdeploy/mkdeploy; do
    [ -x "$b/$p" ] || { echo "download_conns: $b/$p is missing; build first" >&2; exit 2; }
  done
done
clients=$build/bench/download_clients
[ -x "$clients" ] || { echo "download_conns: $clients is missing; build first" >&2; exit 2; }
for tool in python3 iconv ss; do
  command -v $tool >/dev/null || { echo "download_conns: $tool is needed" >&2; exit 2; }
done

top=$(mktemp -d "${TMPDIR:-/tmp}/kelv-download-conns.XXXXXX")
pids=()
cleanup() {  # only what this script started, each by its own process id
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "download_conns: working folders kept: $top"; else rm -rf "$top"; fi
}
trap cleanup EXIT
fail() { echo "download_conns: $*" >&2; exit 1; }

wait_for() {  # file, fixed text (UTF-8; the file may be GBK), pid that must live
  for _ in $(seq 1 600); do
    if [ -e "$1" ] && iconv -f GBK -t UTF-8 -c "$1" 2>/dev/null | grep -qF -- "$2"; then return 0; fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
free_port() {  # tcp or udp
  python3 -c "import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM)
s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
num() { sed -nE "s/.*\"$2\":\"?(-?[0-9a-z.]+)\"?.*/\1/p" <<<"$1"; }
calc() { awk "BEGIN { printf \"%s\", $* }"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
tcp_mem_pages() { sed -n 's/^TCP:.* mem \([0-9]*\).*/\1/p' /proc/net/sockstat; }
# Bytes the kernel holds queued for sending on the gateway's end of its
# established connections (skmem w), summed: skmem_sum PORT
skmem_sum() {
  ss -tmnH state established "( sport = :$1 )" 2>/dev/null |
    grep -o 'skmem:([^)]*)' | sed -E 's/.*,w([0-9]+),.*/\1/' | awk '{ s += $1 } END { print s + 0 }'
}

# Starts upper-sim and a gateway of build $1 in folder $2 with the download
# idle time $3; sets gw_pid and gw_port.
start_gateway() {
  local b=$1 work=$2 idle=$3 sim_port send_port broadcast_port
  mkdir -p "$work/Download"
  "$b/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"
  head -c $((8 << 20)) /dev/urandom > "$work/Download/big.bin"
  head -c $((slow_mib << 20)) /dev/urandom > "$work/Download/slow.bin"
  head -c $((1 << 20)) /dev/urandom > "$work/Download/one.bin"
  echo "account 990001 password=111111 name=登录 rights=1234 branch=0 tabconfirm=1 message=0" > "$work/accounts.txt"
  "$b/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
    --port 0 --log "$work/upper-sim.log" --request-log off --run-seconds 3600 \
    < /dev/null > "$work/upper-sim.out" 2>&1 &
  pids+=($!)
  wait_for "$work/upper-sim.out" READY $! || fail "upper-sim did not start"
  sim_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
  gw_port=$(free_port tcp)
  send_port=$(free_port udp)
  broadcast_port=$(free_port udp)
  {
    printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$broadcast_port"
    printf '[杂项设置]\r\n客户端最大连接数=5000\r\n记录处理请求错误日志=0\r\n下载原始文件=1\r\n'
    printf '[本地侦听配置]\r\n个数=1\r\nConfig1=下载|本地地址|%s|不是PDA交易|%s|\r\n' "$gw_port" "$send_port"
    printf '[服务时间]\r\n服务时间限制=0\r\n'
    printf '[文件下载]\r\n开始时间=00:00:00\r\n结束时间=23:59:59\r\n开始时间2=23:59:59\r\n结束时间2=00:00:00\r\n'
    printf '下载空闲超时秒数=%s\r\n' "$idle"
    printf '[登录提示]\r\n信息=\r\n'
    printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$sim_port"
  } | iconv -f UTF-8 -t GBK > "$work/conns.ini"
  printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/conns.ini" > "$work/BasicConfig.ini"
  local day_log
  day_log="$work/Log/$(date +%Y%m%d).log"
  (cd "$work" && { ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } &&
    QT_QPA_PLATFORM=offscreen exec "$b/service/kelvanor") > "$work/kelvanor.out" 2>&1 &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for "$day_log" "程序启动" "$gw_pid" || fail "the gateway of $b did not start"
  "$b/tools/watchdog/watchdog" start --dir "$work" --seconds 30 > /dev/null
  wait_for "$day_log" "开始本地侦听，端口：$gw_port" "$gw_pid" || fail "the service of $b did not come up"
}

if [ "$slow" = 1 ]; then
  start_gateway "$build" "$top/slow" 60
  echo "download_conns: slow readers for $seconds s against the default idle time (60 s)"
  "$clients" slow "$gw_port" slow.bin 5000 0 "$seconds" > "$top/slow-5s.out" &
  a=$!
  "$clients" slow "$gw_port" slow.bin 1000 1460 "$seconds" > "$top/slow-1460.out" &
  b=$!
  "$clients" trickle "$gw_port" slow.bin 59 "$seconds" > "$top/trickle.out" &
  c=$!
  pids+=("$a" "$b" "$c")
  wait "$a" "$b" "$c"
  for f in slow-5s slow-1460 trickle; do echo "$f: $(tail -1 "$top/$f.out")"; done
  echo "closed for taking nothing: $(iconv -f GBK -t UTF-8 -c "$top/slow/Log/"*.log | grep -c '客户端长时间不接收下载数据')"
  exit 0
fi

declare -A port pid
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
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mb=$(median "${rates[before]}") ma=$(median "${rates[after]}")
echo "fast client, 8 files of 1 MiB at once: before $(calc "$mb / 1048576") MiB/s, after $(calc "$ma / 1048576") MiB/s" \
     "(median of $rounds), after/before $(calc "$ma / $mb"); the send timer's own pace is 1.56 MiB/s"

for n in $holders; do
  for v in before after; do
    p=${port[$v]} g=${pid[$v]}
    rss0=$(rss_kb "$g") mem0=$(tcp_mem_pages)
    "$clients" hold "$p" big.bin "$n" $((fill + 6)) > "$top/hold.out" &
    h=$!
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
