#!/usr/bin/env bash
# A fleet of clients that pipeline 4,000-byte pings (5999, answered by the
# gateway itself) and never read a reply, against one gateway program or two
# in turn in the same run (say, the code before a change and after it): the
# gateway's resident memory before, its peak while the fleet sends, and what
# stays once the fleet has gone; how many connections the gateway closed; and
# whether an honest client, asking one ping at a time on a connection of its
# own, was answered meanwhile.
#
#   bench/never_read_fleet.sh [--clients N] [--seconds S] [--body B]
#                             [--linger L] [--label NAME=PATH]...
#
# N clients (default 1000) send for S seconds (default 10) pings with a
# first field of B bytes (default 4000). What stays is read L seconds
# (default 12) after the gateway has closed the last of their connections,
# and at 2 s. Each --label names a gateway program
# (default: this build's service/kelvanor as "this"); they run one after
# the other, each in a fresh folder with its own upper-sim. Builds nothing;
# KELV_BUILD_DIR names another build folder. KEEP_WORK=1 keeps the folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
clients=1000 seconds=10 body=4000 linger=12
labels=()
usage() { sed -n '2,18p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) [ $# -ge 2 ] || usage; clients=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --body) [ $# -ge 2 ] || usage; body=$2; shift 2 ;;
    --linger) [ $# -ge 2 ] || usage; linger=$2; shift 2 ;;
    --label) [ $# -ge 2 ] || usage; labels+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
whole() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
whole "$clients" 1 4000 || { echo "never_read_fleet: --clients must be 1 to 4000" >&2; exit 2; }
whole "$seconds" 1 120 || { echo "never_read_fleet: --seconds must be 1 to 120" >&2; exit 2; }
whole "$body" 1 16000 || { echo "never_read_fleet: --body must be 1 to 16000" >&2; exit 2; }
whole "$linger" 2 120 || { echo "never_read_fleet: --linger must be 2 to 120" >&2; exit 2; }
[ ${#labels[@]} -gt 0 ] || labels=("this=$build/service/kelvanor")
for l in "${labels[@]}"; do
  [[ "$l" == *=* ]] || usage
  [ -x "${l#*=}" ] || { echo "never_read_fleet: ${l#*=} is missing" >&2; exit 2; }
done
for p in tools/upper-sim/upper-sim tools/gwclient/gwclient tools/watchdog/watchdog tools/mkdeploy/mkdeploy; do
  [ -x "$build/$p" ] || { echo "never_read_fleet: $build/$p is missing; build first" >&2; exit 2; }
done
for tool in python3 iconv; do
  command -v $tool >/dev/null || { echo "never_read_fleet: $tool is needed" >&2; exit 2; }
done

work="" sim_pid="" gateway_pid="" fleet_pid="" honest_pid=""
stop_pids() {  # only what this script started, each by its own process id
  for pid in "$@"; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
}
finish_run() {
  stop_pids "$honest_pid" "$fleet_pid" "$gateway_pid" "$sim_pid"
  honest_pid="" fleet_pid="" gateway_pid="" sim_pid=""
  if [ -n "$work" ]; then
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "never_read_fleet: working folder kept: $work"; else rm -rf "$work"; fi
  fi
  work=""
}
trap finish_run EXIT
fail() { echo "never_read_fleet: $*" >&2; exit 1; }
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
num() { sed -nE "s/.*\"$2\":(-?[0-9.]+).*/\1/p" <<<"$1"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
settle() {  # until the gateway's descriptors stop changing
  local last now
  last=$(fds "$1")
  for _ in $(seq 1 50); do
    sleep 0.2
    now=$(fds "$1")
    [ "$now" = "$last" ] && return 0
    last=$now
  done
}

echo "== never-reading fleet on loopback: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)),"
echo "   $clients clients x ${seconds} s of pipelined 5999 pings with a ${body}-byte first field, never read;"
echo "   load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %10s %10s %10s %10s %10s %8s %s\n' program "before KiB" "peak KiB" "+2 s KiB" "+${linger} s KiB" "HWM KiB" \
  "sent MB" closed "honest client meanwhile"

pad=$(head -c "$body" /dev/zero | tr '\0' 'N')
for l in "${labels[@]}"; do
  name=${l%%=*} program=${l#*=}
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-never-read.XXXXXX")
  "$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"
  echo "account 990001 password=111111 name=登录 rights=1234 branch=0 tabconfirm=1 message=0" > "$work/accounts.txt"
  "$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
    --port 0 --log "$work/upper-sim.log" --threads 1 --request-log off --run-seconds $((seconds + 300)) \
    < /dev/null > "$work/upper-sim.out" 2>&1 &
  sim_pid=$!
  wait_for "$work/upper-sim.out" READY "$sim_pid" || { cat "$work/upper-sim.out" >&2; fail "upper-sim did not start"; }
  upper_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
  listen_port=$(free_port tcp) send_port=$(free_port udp) broadcast_port=$(free_port udp)
  {
    printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$broadcast_port"
    printf '[杂项设置]\r\n客户端最大连接数=5000\r\n记录处理请求错误日志=0\r\n'
    printf '[本地侦听配置]\r\n个数=1\r\nConfig1=负载|本地地址|%s|不是PDA交易|%s|\r\n' "$listen_port" "$send_port"
    printf '[服务时间]\r\n服务时间限制=0\r\n'
    printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$upper_port"
  } | iconv -f UTF-8 -t GBK > "$work/load.ini"
  printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/load.ini" > "$work/BasicConfig.ini"
  day_log="$work/Log/$(date +%Y%m%d).log"
  (cd "$work" && { ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } &&
    QT_QPA_PLATFORM=offscreen exec "$program") > "$work/kelvanor.out" 2>&1 &
  gateway_pid=$!
  wait_for "$day_log" "程序启动" "$gateway_pid" || { cat "$work/kelvanor.out" >&2; fail "$name did not start"; }
  # The start request's socket may open a moment after the first log line.
  for try in $(seq 1 40); do
    "$build/tools/watchdog/watchdog" start --dir "$work" --seconds 30 > /dev/null 2>&1 && break
    [ "$try" -lt 40 ] || fail "$name did not take the start request"
    sleep 0.25
  done
  wait_for "$day_log" "开始本地侦听，端口：$listen_port" "$gateway_pid" || fail "$name did not listen"
  gw() { "$build/tools/gwclient/gwclient" --deploy "$work/Deployment.conf" --port "$listen_port" "$@"; }
  gw --func 5999 --body warm --json > /dev/null || fail "$name does not answer"

  settle "$gateway_pid"
  rss0=$(rss_kb "$gateway_pid") peak=$rss0
  ( ulimit -n 8192 2>/dev/null || true
    exec "$build/tools/gwclient/gwclient" --port "$listen_port" --func 5999 --body "$pad" \
      --connections "$clients" --threads 4 --never-read --load "$seconds" ) > "$work/fleet.json" 2> "$work/fleet.err" &
  fleet_pid=$!
  # The honest client: one ping at a time, each on a fresh connection, while
  # the fleet sends; it counts answers and failures.
  ( asked=0 answered=0
    while kill -0 "$fleet_pid" 2>/dev/null; do
      asked=$((asked + 1))
      t0=$(date +%s%N)
      if gw --func 5999 --body honest --json --timeout 5 2>> "$work/honest.err" | grep -q '"status":"0"'; then
        answered=$((answered + 1))
        echo $(( ($(date +%s%N) - t0) / 1000000 )) >> "$work/honest.ms"
      fi
      echo "$answered of $asked" > "$work/honest.txt"
      sleep 0.2
    done ) &
  honest_pid=$!
  while kill -0 "$fleet_pid" 2>/dev/null; do
    r=$(rss_kb "$gateway_pid"); [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.1
  done
  wait "$fleet_pid" || true
  fleet_pid=""
  wait "$honest_pid" || true
  honest_pid=""
  settle "$gateway_pid"
  sleep 2
  after2=$(rss_kb "$gateway_pid")
  sleep $((linger - 2))
  after=$(rss_kb "$gateway_pid")
  hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$gateway_pid/status" 2>/dev/null || echo 0)
  fleet=$(cat "$work/fleet.json")
  alive=$(gw --func 5999 --body alive --json --timeout 5 2>&1 || true)
  case "$alive" in *'"status":"0"'*) alive="answers afterwards" ;; *) alive="NO ANSWER afterwards" ;; esac
  printf '%-8s %10s %10s %10s %10s %10s %10s %8s %s\n' "$name" "$rss0" "$peak" "$after2" "$after" "$hwm" \
    "$(awk -v b="$(num "$fleet" bytes_sent)" 'BEGIN{printf "%.0f", b/1e6}')" "$(num "$fleet" closed_by_peer)" \
    "$(cat "$work/honest.txt" 2>/dev/null || echo "none asked") answered; $alive"
  lines=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "待发数据" || true)
  echo "         log lines on closed non-reading connections: $lines"
  if [ -s "$work/honest.ms" ]; then
    echo "         honest client, ms per answered ping (program start to answer): $(sort -n "$work/honest.ms" |
      awk '{v[NR]=$1} END {printf "median %d, max %d", v[int((NR+1)/2)], v[NR]}')"
  fi
  if [ -s "$work/honest.err" ]; then
    echo "         honest client's failures: $(sort "$work/honest.err" | uniq -c | sort -rn | head -3 | tr '\n' ';')"
  fi
  finish_run
done
