#!/usr/bin/env bash
# End-to-end load run: the simulated upper system, the gateway started by the
# watchdog program, and gwclient in load mode on loopback. Prints replies per
# second, latency percentiles per request kind and the gateway's peak memory.
#
#   bench/e2e_load.sh [--connections N] [--seconds S]
#
# N connections per request kind (default 4, at most 64), each keeping 9
# requests in flight (the gateway holds at most 10 per connection); S seconds
# of sending (default 5, at most 600). Builds nothing: run scripts/build (or
# scripts/test) first; KELV_BUILD_DIR names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
connections=4
seconds=5
usage() { echo "usage: bench/e2e_load.sh [--connections N] [--seconds S]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --connections) [ $# -ge 2 ] || usage; connections=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
[[ "$connections" =~ ^[0-9]+$ ]] && [ "$connections" -ge 1 ] && [ "$connections" -le 64 ] ||
  { echo "e2e_load: --connections must be 1 to 64" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] ||
  { echo "e2e_load: --seconds must be 1 to 600" >&2; exit 2; }

for p in service/kelvanor tools/upper-sim/upper-sim tools/gwclient/gwclient tools/watchdog/watchdog \
         tools/mkdeploy/mkdeploy; do
  [ -x "$build/$p" ] || { echo "e2e_load: $build/$p is missing; build first (scripts/build)" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "e2e_load: python3 is needed to find free ports" >&2; exit 2; }
command -v iconv >/dev/null || { echo "e2e_load: iconv is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-e2e-load.XXXXXX")
sim_pid="" gateway_pid=""
cleanup() {
  # Only what this script started, each by its own process id.
  for pid in $gateway_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $gateway_pid $sim_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "e2e_load: working folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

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

"$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"

# Accounts of the run: one that trades (funds enough for every order of the
# run) and one that only queries, so that the query answers keep one size.
cat > "$work/accounts.txt" <<'EOF'
contract rb2505 exchange=F1 name=螺纹2505 price=3500 hand=10 margin=0.09 step=1
account 990001 password=111111 name=下单 rights=1234 branch=0 tabconfirm=1 message=0
exchange 990001 type=F1 name=上海期货交易所 futures_account=SH00990001
funds 990001 pre_rights_balance=900000000000.00 rights_balance=900000000000.00 enable_balance=900000000000.00 fetch_balance=900000000000.00
account 990002 password=222222 name=查询 rights=1234 branch=0 tabconfirm=1 message=0
exchange 990002 type=F1 name=上海期货交易所 futures_account=SH00990002
funds 990002 pre_rights_balance=500000.00 rights_balance=512345.67 enable_balance=400000.00 fetch_balance=380000.00 bail_balance=112345.67 hold_profit=12345.67 hold_profit_float=-2345.00 real_drop=0.00 real_drop_float=0.00 real_hold_balanceA=112345.67 interest_balance=12.34 frozen_fare=56.78 exch_risk=21.93 futu_impawn_balance=0.00
position 990002 contract=rb2505 bs=1 amount=3 average_price=3480
EOF

# The simulated upper system, bounded in time whatever happens to this script.
# The gateway reaches both upper links at one address and port ([XVParam]),
# which upper-sim serves with --port.
"$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
  --port 0 --log "$work/upper-sim.log" --run-seconds $((seconds + 300)) \
  < /dev/null > "$work/upper-sim.out" 2>&1 &
sim_pid=$!
wait_for "$work/upper-sim.out" READY "$sim_pid" || { echo "e2e_load: upper-sim did not start" >&2; cat "$work/upper-sim.out" >&2; exit 1; }
upper_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
[[ "$upper_port" =~ ^[0-9]+$ ]] || { echo "e2e_load: upper-sim printed no port" >&2; exit 1; }

listen_port=$(free_port tcp)
send_port=$(free_port udp)
broadcast_port=$(free_port udp)
{
  printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$broadcast_port"
  printf '[杂项设置]\r\n客户端最大连接数=500\r\n记录处理请求错误日志=0\r\n'
  printf '[本地侦听配置]\r\n个数=1\r\nConfig1=负载|本地地址|%s|不是PDA交易|%s|\r\n' "$listen_port" "$send_port"
  printf '[服务时间]\r\n服务时间限制=0\r\n'
  printf '[登录提示]\r\n信息=\r\n'
  printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$upper_port"
} | iconv -f UTF-8 -t GBK > "$work/load.ini"
printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/load.ini" > "$work/BasicConfig.ini"

day_log="$work/Log/$(date +%Y%m%d).log"
(cd "$work" && QT_QPA_PLATFORM=offscreen exec "$build/service/kelvanor") > "$work/kelvanor.out" 2>&1 &
gateway_pid=$!
wait_for "$day_log" "程序启动" "$gateway_pid" || { echo "e2e_load: the gateway did not start" >&2; cat "$work/kelvanor.out" >&2; exit 1; }
"$build/tools/watchdog/watchdog" start --dir "$work" --seconds 30
if ! wait_for "$day_log" "开始本地侦听，端口：$listen_port" "$gateway_pid" ||
   ! wait_for "$work/upper-sim.log" "logged-in" "$sim_pid"; then
  echo "e2e_load: the service did not come up" >&2
  iconv -f GBK -t UTF-8 -c "$day_log" >&2 || true
  exit 1
fi

gw() { "$build/tools/gwclient/gwclient" --port "$listen_port" --deploy "$work/Deployment.conf" "$@"; }
# One login through the worker first: the whole road works before it is timed.
login=$(gw --func 5100 --body "0|1|990001|x|4|111111|3.0.8.1227|3|||" --json)
case "$login" in
  *'"status":"0"'*) ;;
  *) echo "e2e_load: the login failed: $login" >&2; exit 1 ;;
esac

today=$(date +%Y%m%d)
# kind | cipher | compress | function | body
kinds=(
  "order-plain|0||5202|0|x|990001|111111|1|SH00990001|rb2505|1|1|3600|1||1|"
  "order-des|1||5202|0|x|990001|111111|1|SH00990001|rb2505|1|1|3600|1||1|"
  "funds-2pass|2||5300|0|x|990002|222222||"
  "positions-zip|0|--compress|5303|0|x|990002|222222|||||||||"
  "orders-des|1||5301|0|x|990002|222222||$today|$today||||||"
)
# Orders stay below the simulator's book limit (100000) whatever the rate.
order_cap=$((45000))
query_cap=$((1000000))
echo "== e2e load: $connections connections per kind, 9 in flight each, ${seconds} s, loopback"
pids=()
for k in "${kinds[@]}"; do
  IFS='|' read -r name cipher compress func body <<<"$k"
  cap=$query_cap
  [ "$func" = 5202 ] && cap=$order_cap
  gw --func "$func" --body "$body" --cipher "$cipher" $compress --connections "$connections" --inflight 9 \
     --load "$seconds" --count "$cap" --timeout 20 --json > "$work/load-$name.json" 2> "$work/load-$name.err" &
  pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=1; done

hwm=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$gateway_pid/status" 2>/dev/null || true)

total=0 rate_sum=0 errors=0
printf '%-14s %9s %9s %7s %10s %9s %9s %9s\n' kind sent replies errors "replies/s" "p50 ms" "p99 ms" "max ms"
for k in "${kinds[@]}"; do
  name=${k%%|*}
  line=$(grep '"summary"' "$work/load-$name.json" || true)
  if [ -z "$line" ]; then
    echo "$name: no summary: $(cat "$work/load-$name.err")" >&2; rc=1; continue
  fi
  num() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" <<<"$line"; }
  printf '%-14s %9s %9s %7s %10s %9s %9s %9s\n' "$name" "$(num sent)" "$(num received)" "$(num errors)" \
    "$(num per_second)" "$(num p50_ms)" "$(num p99_ms)" "$(num max_ms)"
  total=$((total + $(num received)))
  errors=$((errors + $(num errors)))
  rate_sum=$(awk -v a="$rate_sum" -v b="$(num per_second)" 'BEGIN { printf "%.1f", a + b }')
done
echo "all kinds: $total replies, $errors errors, $rate_sum replies/s"
echo "gateway peak memory (VmHWM): ${hwm:-unknown}"
refused=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "错误" || true)
echo "error lines in the gateway's day log: $refused"

kill -TERM "$gateway_pid"
grc=0
wait "$gateway_pid" || grc=$?
gateway_pid=""
if [ "$grc" -ne 0 ]; then echo "e2e_load: the gateway exited with $grc" >&2; rc=1; fi
[ "$errors" -eq 0 ] || rc=1
exit "$rc"
