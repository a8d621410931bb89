#!/usr/bin/env bash
# Soak of the upper road while the asynchronous link breaks: every request is
# tagged with an account of its own, the simulated upper system answers each
# one late (so that many are on their way at every break) and drops the link
# every few seconds, and gwclient checks every reply against its request.
#
#   bench/soak_link_breaks.sh [--requests N] [--connections C] [--break-every S] [--freeze F]
#
# N tagged funds queries in all (default 11200, at least 10000 for a soak),
# over C connections (default 16) with 4 in flight each, the link dropped
# every S seconds (default 3). Prints how many requests were answered once
# (with their own account's funds or an error reply, by text), answered with
# another request's data, answered twice, answered unasked, or not answered
# within 10 s. With --freeze F the simulated upper system is also stopped
# (SIGSTOP) for F seconds once, 3 s into the run: a frozen system whose
# connection stays open. Exits non-zero unless every request was answered
# once, each with its own data or an error. Builds nothing: build first;
# KELV_BUILD_DIR names another build folder. Loopback only; everything it
# starts ends with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
requests=11200
connections=16
break_every=3
freeze=0
usage() { echo "usage: bench/soak_link_breaks.sh [--requests N] [--connections C] [--break-every S] [--freeze F]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) [ $# -ge 2 ] || usage; requests=$2; shift 2 ;;
    --connections) [ $# -ge 2 ] || usage; connections=$2; shift 2 ;;
    --break-every) [ $# -ge 2 ] || usage; break_every=$2; shift 2 ;;
    --freeze) [ $# -ge 2 ] || usage; freeze=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
[[ "$requests" =~ ^[0-9]+$ ]] && [ "$requests" -ge 1 ] && [ "$requests" -le 200000 ] ||
  { echo "soak: --requests must be 1 to 200000" >&2; exit 2; }
[[ "$connections" =~ ^[0-9]+$ ]] && [ "$connections" -ge 1 ] && [ "$connections" -le 64 ] ||
  { echo "soak: --connections must be 1 to 64" >&2; exit 2; }
[[ "$break_every" =~ ^[0-9]+$ ]] && [ "$break_every" -ge 1 ] && [ "$break_every" -le 60 ] ||
  { echo "soak: --break-every must be 1 to 60 seconds" >&2; exit 2; }
[[ "$freeze" =~ ^[0-9]+$ ]] && [ "$freeze" -le 120 ] ||
  { echo "soak: --freeze must be 0 to 120 seconds" >&2; exit 2; }

for p in service/kelvanor tools/upper-sim/upper-sim tools/gwclient/gwclient tools/watchdog/watchdog \
         tools/mkdeploy/mkdeploy; do
  [ -x "$build/$p" ] || { echo "soak: $build/$p is missing; build first" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "soak: python3 is needed to find free ports" >&2; exit 2; }
command -v iconv >/dev/null || { echo "soak: iconv is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-soak.XXXXXX")
sim_pid="" gateway_pid="" breaker_pid="" freezer_pid=""
cleanup() {
  # Only what this script started, each by its own process id. A stopped
  # simulator is let go on first, or it would never take its SIGTERM.
  [ -n "$sim_pid" ] && kill -CONT "$sim_pid" 2>/dev/null || true
  for pid in $freezer_pid $breaker_pid $gateway_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  [ -n "$sim_pid" ] && kill -CONT "$sim_pid" 2>/dev/null || true
  for pid in $freezer_pid $breaker_pid $gateway_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $breaker_pid $gateway_pid $sim_pid; do
    wait "$pid" 2>/dev/null || true
  done
  exec 3>&- 2>/dev/null || true
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "soak: working folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

wait_for() {  # file, fixed text (UTF-8; the file may be GBK), pid that must live
  for _ in $(seq 1 600); do
    if [ -e "$1" ] && grep -qF -- "$2" <<<"$(iconv -f GBK -t UTF-8 -c "$1" 2>/dev/null)"; then return 0; fi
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

"$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"

# One account per request: its funds carry its own number, so a reply shows
# whose answer it is.
first_tag=7000000
awk -v first="$first_tag" -v n="$requests" 'BEGIN {
  for (i = 0; i < n; i++) {
    a = first + i
    printf "account %d password=111111 name=soak rights=1234 branch=0 tabconfirm=1 message=0\n", a
    printf "funds %d rights_balance=%d.00 enable_balance=1000.00\n", a, a
  }
}' > "$work/accounts.txt"

# The simulated upper system answers every request 200 ms late and takes
# control lines ("drop") from a pipe this script holds open.
mkfifo "$work/sim.in"
exec 3<>"$work/sim.in"
"$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
  --port 0 --log "$work/upper-sim.log" --run-seconds 900 --fault late --late-ms 200 \
  <&3 > "$work/upper-sim.out" 2>&1 &
sim_pid=$!
wait_for "$work/upper-sim.out" READY "$sim_pid" || { echo "soak: upper-sim did not start" >&2; cat "$work/upper-sim.out" >&2; exit 1; }
upper_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
[[ "$upper_port" =~ ^[0-9]+$ ]] || { echo "soak: upper-sim printed no port" >&2; exit 1; }

listen_port=$(free_port tcp)
send_port=$(free_port udp)
broadcast_port=$(free_port udp)
{
  printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$broadcast_port"
  printf '[杂项设置]\r\n客户端最大连接数=500\r\n记录处理请求错误日志=0\r\n'
  printf '[本地侦听配置]\r\n个数=1\r\nConfig1=浸泡|本地地址|%s|不是PDA交易|%s|\r\n' "$listen_port" "$send_port"
  printf '[服务时间]\r\n服务时间限制=0\r\n'
  printf '[登录提示]\r\n信息=\r\n'
  printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$upper_port"
} | iconv -f UTF-8 -t GBK > "$work/soak.ini"
printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/soak.ini" > "$work/BasicConfig.ini"

day_log="$work/Log/$(date +%Y%m%d).log"
(cd "$work" && QT_QPA_PLATFORM=offscreen exec "$build/service/kelvanor") > "$work/kelvanor.out" 2>&1 &
gateway_pid=$!
wait_for "$day_log" "程序启动" "$gateway_pid" || { echo "soak: the gateway did not start" >&2; cat "$work/kelvanor.out" >&2; exit 1; }
"$build/tools/watchdog/watchdog" start --dir "$work" --seconds 30
if ! wait_for "$day_log" "开始本地侦听，端口：$listen_port" "$gateway_pid" ||
   ! wait_for "$work/upper-sim.log" "logged-in" "$sim_pid"; then
  echo "soak: the service did not come up" >&2
  iconv -f GBK -t UTF-8 -c "$day_log" >&2 || true
  exit 1
fi

# The link breaks every few seconds for as long as the run lasts (bounded).
(
  for _ in $(seq 1 300); do
    sleep "$break_every"
    echo drop >&3
  done
) &
breaker_pid=$!

# The upper system freezes once: its connection stays open and says nothing.
if [ "$freeze" -gt 0 ]; then
  (
    sleep 3
    kill -STOP "$sim_pid"
    sleep "$freeze"
    kill -CONT "$sim_pid"
  ) &
  freezer_pid=$!
fi

echo "== soak: $requests tagged funds queries over $connections connections, 4 in flight each," \
     "answers 200 ms late, the link dropped every ${break_every} s, frozen ${freeze} s once"
rc=0
"$build/tools/gwclient/gwclient" --port "$listen_port" --func 5300 --body "0|x|{tag}|111111||" \
  --tag "$first_tag" --expect "|{tag}.00|" --count "$requests" --connections "$connections" --inflight 4 \
  --timeout 10 > "$work/soak.out" 2> "$work/soak.err" || rc=$?

kill -TERM "$breaker_pid" 2>/dev/null || true
wait "$breaker_pid" 2>/dev/null || true
breaker_pid=""
if [ -n "$freezer_pid" ]; then
  wait "$freezer_pid" 2>/dev/null || true
  freezer_pid=""
fi
breaks=$(grep -c "connection closed\|closed$" "$work/upper-sim.log" 2>/dev/null || true)
logins=$(grep -c "logged-in" "$work/upper-sim.log" 2>/dev/null || true)

cat "$work/soak.out"
[ -s "$work/soak.err" ] && { echo "gwclient said:"; head -20 "$work/soak.err"; }
echo "link: $logins logins, $breaks connections closed by the simulator or the gateway"
reconnects=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "重新建立连接成功" || true)
echo "gateway: $reconnects reconnects logged"
expired=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep "上级应答超时" || true)
[ -n "$expired" ] && echo "gateway: expiries logged:" && head -n 5 <<<"$expired"

kill -TERM "$gateway_pid"
grc=0
wait "$gateway_pid" || grc=$?
gateway_pid=""
if [ "$grc" -ne 0 ]; then echo "soak: the gateway exited with $grc" >&2; rc=1; fi
exit "$rc"
