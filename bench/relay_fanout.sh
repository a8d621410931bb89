#!/usr/bin/env bash
# The broadcast relay under the three loads a hostile or merely busy network
# brings, through the whole gateway on loopback:
#   1. flood: oversized (1500-byte) datagrams from 127.0.0.2 at the report
#      port and at the registration port for --flood-seconds, while the
#      upper system's address sends 1000 genuine notices: the log lines and
#      bytes it cost, the gateway's resident memory, and how many genuine
#      notices reached a registered client;
#   2. fan-out: 4096 registrations (256 accounts from 256 addresses, 16 each),
#      100 type "8" notices at once: a 5999 probe's time before and during
#      the fan-out, and the relay rate (datagrams to clients a second);
#   3. one account: 600 registrations of one account, 2000 reports for it,
#      while 20 connections send 5999 at 1000 a second: their p50/p99 with
#      and without the reports.
# Usage: bench/relay_fanout.sh [--flood-seconds S]
# KELV_BUILD_DIR picks the build (default build/); KELV_GATEWAY runs another
# kelvanor (an older build, to compare) with this build's tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
gateway=${KELV_GATEWAY:-$build/service/kelvanor}
flood_seconds=10
case "${1:-}" in
  --flood-seconds) flood_seconds=${2:?}; shift 2 ;;
  -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
  "") ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
for p in tools/upper-sim/upper-sim tools/gwclient/gwclient tools/watchdog/watchdog tools/mkdeploy/mkdeploy bench/udp_burst; do
  [ -x "$build/$p" ] || { echo "relay_fanout: $build/$p is missing; build first" >&2; exit 2; }
done
[ -x "$gateway" ] || { echo "relay_fanout: $gateway is missing" >&2; exit 2; }
for tool in python3 iconv; do command -v $tool >/dev/null || { echo "relay_fanout: $tool is needed" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-relay.XXXXXX")
pids=()
cleanup() {  # only what this script started, each by its own process id
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "relay_fanout: working folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "relay_fanout: $*" >&2; exit 1; }
wait_for() {  # file, fixed text (the file may be GBK), pid that must live
  for _ in $(seq 1 1200); do
    if [ -e "$1" ] && grep -qF -- "$2" <<<"$(iconv -f GBK -t UTF-8 -c "$1" 2>/dev/null)"; then return 0; fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
free_port() {
  python3 -c "import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM)
s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
num() { sed -nE "s/.*\"$2\":(-?[0-9.]+).*/\1/p" <<<"$1"; }

"$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"
first=92000001
{
  cat "$root/tools/upper-sim/sample-accounts.txt"
  for i in $(seq 0 256); do
    a=$((first + i))
    echo "account $a password=654321 name=F$a rights=12345678M branch=0 tabconfirm=1 message=0"
    echo "exchange $a type=F1 name=SHFE futures_account=SH$a"
  done
} > "$work/accounts.txt"
"$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" --port 0 \
  --log "$work/upper-sim.log" --threads 2 --request-log off --run-seconds 900 < /dev/null > "$work/upper-sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$work/upper-sim.out" READY "$sim_pid" || fail "upper-sim did not start"
upper_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")

listen_port=$(free_port tcp)
send_port=$(free_port udp)
report_port=$(free_port udp)
{
  printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$report_port"
  printf '[杂项设置]\r\n客户端最大连接数=5000\r\n记录处理请求错误日志=0\r\n'
  printf '[本地侦听配置]\r\n个数=1\r\nConfig1=回报|本地地址|%s|不是PDA交易|%s|\r\n' "$listen_port" "$send_port"
  printf '[服务时间]\r\n服务时间限制=0\r\n[登录提示]\r\n信息=\r\n'
  printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$upper_port"
} | iconv -f UTF-8 -t GBK > "$work/relay.ini"
printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/relay.ini" > "$work/BasicConfig.ini"
day_log="$work/Log/$(date +%Y%m%d).log"
(cd "$work" && { ulimit -n 8192 2>/dev/null || true; } && QT_QPA_PLATFORM=offscreen exec "$gateway") > "$work/kelvanor.out" 2>&1 &
gw_pid=$!
pids+=("$gw_pid")
wait_for "$day_log" "程序启动" "$gw_pid" || fail "the gateway did not start"
"$build/tools/watchdog/watchdog" start --dir "$work" --seconds 30
wait_for "$day_log" "开始本地侦听，端口：$listen_port" "$gw_pid" || fail "the service did not come up"
wait_for "$work/upper-sim.log" "logged-in" "$sim_pid" || fail "the upper link did not come up"

burst() { "$build/bench/udp_burst" --to "$report_port" "$@" > /dev/null; }
# A fleet of report clients driven through a pipe; ask NAME COMMAND PREFIX
# gives the rest of the line the command printed.
start_fleet() {  # name, gwclient fleet options...
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$build/tools/gwclient/gwclient" fleet --port "$listen_port" --send-port "$send_port" --password 654321 \
    --seconds 600 "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=("$!")
  eval "exec {${name}_fd}> \"$work/$name.in\""
  wait_for "$work/$name.out" "REGISTERED" "$!" || { cat "$work/$name.err" >&2; fail "$name did not register"; }
}
ask() {  # name, command, prefix
  local fd_var="${1}_fd" before
  before=$(grep -c "^$3" "$work/$1.out" || true)
  echo "$2" >&"${!fd_var}"
  for _ in $(seq 1 6000); do
    [ "$(grep -c "^$3" "$work/$1.out" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  grep "^$3" "$work/$1.out" | tail -1 | cut -d' ' -f2
}
settle_count() {  # name: SEEN once it stops changing
  local last now
  last=$(ask "$1" count SEEN)
  while sleep 0.5; do
    now=$(ask "$1" count SEEN)
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$now"
}
sync_all() {  # name, records: resend registrations until a notice reaches them all
  local base now
  for _ in $(seq 1 20); do
    base=$(settle_count "$1")
    burst --count 1
    now=$(settle_count "$1")
    [ $((now - base)) -ge "$2" ] && return 0
    ask "$1" register REGISTERED > /dev/null
  done
  fail "$1: the notices never reached all $2 registrations (the last reached $((now - base)))"
}
stop_fleet() {  # name: it leaves (LogOut from every registration) and ends
  local fd_var="${1}_fd"
  echo quit >&"${!fd_var}"
  for _ in $(seq 1 3000); do grep -q '^DONE' "$work/$1.out" && break; sleep 0.01; done
  sleep 0.5
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== 1. oversized flood from 127.0.0.2 for ${flood_seconds}s, 1000 genuine notices from 127.0.0.1"
start_fleet one --first-account $((first + 256)) --accounts 1 --per 1 --from 127.6.0.0
sync_all one 1
lines0=$(wc -l < "$day_log"); bytes0=$(stat -c %s "$day_log"); rss0=$(rss_kb "$gw_pid")
seen0=$(settle_count one)
flood_count=$((flood_seconds * 40000))
"$build/bench/udp_burst" --to "$report_port" --from 127.0.0.2 --size 1500 --count $flood_count --rate 40000 > /dev/null &
f1=$!
"$build/bench/udp_burst" --to "$send_port" --from 127.0.0.2 --size 1500 --count $flood_count --rate 40000 > /dev/null &
f2=$!
pids+=("$f1" "$f2")
sleep 1
burst --count 1000 --rate $((1000 / (flood_seconds > 2 ? flood_seconds - 2 : 1)))
wait "$f1" "$f2" || true
rss1=$(rss_kb "$gw_pid")
seen1=$(settle_count one)
after=$(ask one probe PROBE)
lines1=$(wc -l < "$day_log"); bytes1=$(stat -c %s "$day_log")
echo "flood datagrams sent: $((2 * flood_count)); log +$((lines1 - lines0)) lines, +$((bytes1 - bytes0)) bytes; RSS ${rss0} -> ${rss1} kB"
echo "genuine notices relayed: $((seen1 - seen0)) of 1000; a 5999 right after: ${after} us"
grep -a "$(printf '%s' '非上级' | iconv -f UTF-8 -t GBK)\|$(printf '%s' '超长' | iconv -f UTF-8 -t GBK)\|Message too long" "$day_log" | iconv -f GBK -t UTF-8 -c | tail -4 || true
granted=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -F "接收广播的缓冲区只有" | tail -1 || true)
echo "receive buffer: ${granted:-as asked (4 MiB; net.core.rmem_max=$(cat /proc/sys/net/core/rmem_max))}"

stop_fleet one

echo "== 2. 4096 registrations, 100 type 8 notices at once, 5999 probes"
start_fleet many --first-account $first --accounts 256 --per 16 --from 127.4.0.0
sync_all many 4096
quiet=$(for _ in $(seq 1 9); do ask many probe PROBE; done | median)
base=$(settle_count many)
s0=$(date +%s%N)
burst --count 100
for _ in $(seq 1 9); do ask many probe PROBE; done > "$work/busy.txt"
busy=$(median < "$work/busy.txt")
busy_max=$(sort -n "$work/busy.txt" | tail -1)
want=$((base + 100 * 4096))
for _ in $(seq 1 6000); do
  [ "$(ask many count SEEN)" -ge "$want" ] && break
  sleep 0.01
done
s1=$(date +%s%N)
got=$(settle_count many)
ms=$(( (s1 - s0) / 1000000 ))
echo "5999 probe median: quiet ${quiet} us, during the fan-out ${busy} us (longest ${busy_max} us)"
echo "relayed $((got - base)) of $((100 * 4096)) in ${ms} ms: $(( (got - base) * 1000 / (ms > 0 ? ms : 1) )) datagrams/s"

stop_fleet many

echo "== 3. 600 registrations of one account, 2000 reports for it, 20 connections of 5999 at 1000/s"
acct=$((first + 255))
start_fleet solo --first-account $acct --accounts 1 --per 600 --from 127.7.0.0
sync_all solo 600
load() {
  "$build/tools/gwclient/gwclient" --port "$listen_port" --func 5999 --body probe --load 4 --connections 20 \
    --threads 2 --rate 1000 --json
}
calm=$(load)
base=$(settle_count solo)
burst --count 2000 --account "$acct" --rate 1000 &
b=$!
pids+=("$b")
hot=$(load)
wait "$b" || true
got=$(settle_count solo)
echo "without reports: p50 $(num "$calm" p50_ms) ms p99 $(num "$calm" p99_ms) ms; with: p50 $(num "$hot" p50_ms) ms p99 $(num "$hot" p99_ms) ms"
echo "reports relayed: $((got - base)) of $((2000 * 600))"
