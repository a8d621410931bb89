#!/usr/bin/env bash
# End-to-end load run on loopback: the same load client against
#   baseline  a plain TCP relay (bench/tcp_relay) in front of a reply server
#             (bench/echo_server) that answers with the gateway's reply sizes,
#   local     the gateway's local answer 5999 (ping),
#   upper     the gateway's upper road through the simulated upper system
#             (5303 positions query),
# for reply bodies of about 64 B, 512 B and 4 KiB, closed loop at saturation
# and open loop at a fixed rate, each gateway figure read against the
# baseline of the same run. Then a burst on the upper road (many
# connections at once, every request answered, the link never dropped),
# 4096 idle connections (time to open them, the gateway's memory per
# connection) and a client that pipelines requests and never reads (the
# gateway's memory meanwhile).
#
#   bench/e2e_load.sh [--seconds S] [--connections N] [--inflight K] [--threads T]
#                     [--rate R] [--sizes "64 512 4096"] [--idle N] [--burst B]
#
# S seconds per measured run (default 3), N connections (default 16) with K
# requests in flight each in closed loop (default 8; the gateway holds at
# most 10 waiting requests per connection), T client threads (default 2).
# The open-loop rate is R requests per second when given, else a quarter of
# the baseline's closed-loop rate of that size and road, and never above half
# the gateway's own closed-loop rate (a rate the road can carry). B
# connections (default 2048, 0: none) with 8 positions queries in flight each
# make the burst. Builds nothing: run
# scripts/build (or scripts/test) first; KELV_BUILD_DIR names another build
# folder. KEEP_WORK=1 keeps the working folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELV_BUILD_DIR:-$root/build}
seconds=3 connections=16 inflight=8 threads=2 rate="" sizes="64 512 4096" idle=4096 burst=2048
usage() { sed -n '2,28p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --connections) [ $# -ge 2 ] || usage; connections=$2; shift 2 ;;
    --inflight) [ $# -ge 2 ] || usage; inflight=$2; shift 2 ;;
    --threads) [ $# -ge 2 ] || usage; threads=$2; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --sizes) [ $# -ge 2 ] || usage; sizes=$2; shift 2 ;;
    --idle) [ $# -ge 2 ] || usage; idle=$2; shift 2 ;;
    --burst) [ $# -ge 2 ] || usage; burst=$2; shift 2 ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
whole() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
whole "$seconds" 1 60 || { echo "e2e_load: --seconds must be 1 to 60" >&2; exit 2; }
whole "$connections" 1 512 || { echo "e2e_load: --connections must be 1 to 512" >&2; exit 2; }
whole "$inflight" 1 9 || { echo "e2e_load: --inflight must be 1 to 9" >&2; exit 2; }
whole "$threads" 1 16 || { echo "e2e_load: --threads must be 1 to 16" >&2; exit 2; }
[ "$threads" -le "$connections" ] || { echo "e2e_load: --threads must not be above --connections" >&2; exit 2; }
[ -z "$rate" ] || whole "$rate" 1 1000000 || { echo "e2e_load: --rate must be 1 to 1000000" >&2; exit 2; }
whole "$idle" 0 4096 || { echo "e2e_load: --idle must be 0 to 4096" >&2; exit 2; }
whole "$burst" 0 4096 || { echo "e2e_load: --burst must be 0 to 4096" >&2; exit 2; }
for s in $sizes; do whole "$s" 48 16000 || { echo "e2e_load: sizes must be 48 to 16000 bytes" >&2; exit 2; }; done

for p in service/kelvanor tools/upper-sim/upper-sim tools/gwclient/gwclient tools/watchdog/watchdog \
         tools/mkdeploy/mkdeploy bench/echo_server bench/tcp_relay bench/upper_sim_load; do
  [ -x "$build/$p" ] || { echo "e2e_load: $build/$p is missing; build first (scripts/build)" >&2; exit 2; }
done
for tool in python3 iconv; do
  command -v $tool >/dev/null || { echo "e2e_load: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelv-e2e-load.XXXXXX")
sim_pid="" gateway_pid="" relay_pid="" echo_pid="" client_pid=""
stop_pids() {  # only what this script started, each by its own process id
  for pid in "$@"; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
}
cleanup() {
  stop_pids "$client_pid" "$relay_pid" "$echo_pid" "$gateway_pid" "$sim_pid"
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "e2e_load: working folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "e2e_load: $*" >&2; exit 1; }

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
# A number of a JSON line: num LINE KEY
num() { sed -nE "s/.*\"$2\":(-?[0-9.]+).*/\1/p" <<<"$1"; }
calc() { awk "BEGIN { printf \"%s\", $* }"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
settle() {  # until the gateway's descriptors stop changing (connections of the last run closed)
  local last now
  last=$(fds "$1")
  for _ in $(seq 1 25); do
    sleep 0.2
    now=$(fds "$1")
    [ "$now" = "$last" ] && return 0
    last=$now
  done
}

"$build/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"

# Accounts: one that logs in, and one per reply size whose positions answer
# has about that size (the script measures the real sizes below).
row_bytes=64  # one position row of the client's answer, near enough
{
  echo "account 990001 password=111111 name=登录 rights=1234 branch=0 tabconfirm=1 message=0"
  echo "exchange 990001 type=F1 name=上海期货交易所 futures_account=SH00990001"
  for c in $(seq -w 1 150); do
    echo "contract c$c exchange=F1 name=合约$c price=3500 hand=10 margin=0.09 step=1"
  done
  n=0
  for s in $sizes; do
    n=$((n + 1))
    acct=$((990100 + n))
    echo "account $acct password=222222 name=查询$n rights=1234 branch=0 tabconfirm=1 message=0"
    echo "exchange $acct type=F1 name=上海期货交易所 futures_account=SH00$acct"
    echo "funds $acct pre_rights_balance=500000.00 rights_balance=512345.67 enable_balance=400000.00"
    rows=$(( (s + row_bytes / 2) / row_bytes ))
    [ "$rows" -ge 1 ] || rows=1
    for c in $(seq -w 1 150); do
      [ "$((10#$c))" -le "$rows" ] || break
      echo "position $acct contract=c$c bs=1 amount=3 average_price=3480"
    done
  done
} > "$work/accounts.txt"

# The simulated upper system: answering on threads of its own and without a
# line per request, so that it is not what limits the gateway. Bounded in
# time whatever happens to this script.
"$build/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
  --port 0 --log "$work/upper-sim.log" --threads 2 --request-log off --run-seconds 900 \
  < /dev/null > "$work/upper-sim.out" 2>&1 &
sim_pid=$!
wait_for "$work/upper-sim.out" READY "$sim_pid" || { cat "$work/upper-sim.out" >&2; fail "upper-sim did not start"; }
upper_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
upper_async_port=$(sed -n 's/^ASYNC_PORT=//p' "$work/upper-sim.out")

listen_port=$(free_port tcp)
send_port=$(free_port udp)
broadcast_port=$(free_port udp)
{
  printf '[实时回报]\r\n接收广播端口=%s\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n' "$broadcast_port"
  printf '[杂项设置]\r\n客户端最大连接数=5000\r\n记录处理请求错误日志=0\r\n'
  printf '[本地侦听配置]\r\n个数=1\r\nConfig1=负载|本地地址|%s|不是PDA交易|%s|\r\n' "$listen_port" "$send_port"
  printf '[服务时间]\r\n服务时间限制=0\r\n'
  printf '[登录提示]\r\n信息=\r\n'
  printf '[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=%s\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n' "$upper_port"
} | iconv -f UTF-8 -t GBK > "$work/load.ini"
printf '[ConfigFileName]\r\nLastOpenConfigFileName=%s\r\n' "$work/load.ini" > "$work/BasicConfig.ini"

day_log="$work/Log/$(date +%Y%m%d).log"
# Room for the idle connections and the load's own.
(cd "$work" && { ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } &&
  QT_QPA_PLATFORM=offscreen exec "$build/service/kelvanor") > "$work/kelvanor.out" 2>&1 &
gateway_pid=$!
wait_for "$day_log" "程序启动" "$gateway_pid" || { cat "$work/kelvanor.out" >&2; fail "the gateway did not start"; }
"$build/tools/watchdog/watchdog" start --dir "$work" --seconds 30
if ! wait_for "$day_log" "开始本地侦听，端口：$listen_port" "$gateway_pid" ||
   ! wait_for "$work/upper-sim.log" "logged-in" "$sim_pid"; then
  iconv -f GBK -t UTF-8 -c "$day_log" >&2 || true
  fail "the service did not come up"
fi

gw() { "$build/tools/gwclient/gwclient" --deploy "$work/Deployment.conf" "$@"; }
login=$(gw --port "$listen_port" --func 5100 --body "0|x|990001|x|4|111111|3.0.8.1227|3|||" --json)
case "$login" in *'"status":"0"'*) ;; *) fail "the login failed: $login" ;; esac

# The length of the reply body a request gets: probe PORT FUNC BODY
probe() {
  local line
  line=$(gw --port "$1" --func "$2" --body "$3" --json) || fail "no reply to $2: $line"
  case "$line" in *'"status":"0"'*) ;; *) fail "$2 was not answered with Status 0: $line" ;; esac
  num "$line" length
}

# Requests per size: a ping whose answer has the size asked (its first field
# comes back with the client counts behind it) and a positions query of the
# account sized for it.
declare -A local_body local_reply upper_body upper_reply
n=0
for s in $sizes; do
  n=$((n + 1))
  pad=$(head -c "$s" /dev/zero | tr '\0' 'P')
  got=$(probe "$listen_port" 5999 "$pad")
  local_body[$s]=$(head -c $((2 * s - got)) /dev/zero | tr '\0' 'P')
  local_reply[$s]=$(probe "$listen_port" 5999 "${local_body[$s]}")
  upper_body[$s]="0|x|$((990100 + n))|222222|||||||||"
  upper_reply[$s]=$(probe "$listen_port" 5303 "${upper_body[$s]}")
done

cores=$(nproc)
cpu=$(sed -n '/^Model name:/{s/^Model name:[[:space:]]*//p;q}' <<<"$(lscpu 2>/dev/null)")
echo "== e2e load on loopback: $cores cores (${cpu:-unknown}), ${seconds} s per run, $connections connections,"
echo "   $inflight in flight each in closed loop, $threads client threads; reply bodies as measured;"
echo "   load average at start $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine weighs on every figure)"

# The simulator alone, driven as the gateway drives it, for each answer size.
declare -A sim_rate
for s in $sizes; do
  line=$("$build/bench/upper_sim_load" --deploy "$work/Deployment.conf" --port "$upper_async_port" \
    --func 5303 --body "${upper_body[$s]}" --seconds "$seconds" --window 512 --json) ||
    fail "the simulator alone did not answer every request: $line"
  sim_rate[$s]=$(num "$line" per_second)
done

# One measured run: run NAME PORT FUNC BODY [RATE]; leaves its JSON in $work/NAME.json.
run() {
  local name=$1 port=$2 func=$3 body=$4 r=${5:-} extra=()
  [ -n "$r" ] && extra=(--rate "$r")
  gw --port "$port" --func "$func" --body "$body" --connections "$connections" --inflight \
     "$([ -n "$r" ] && echo 9 || echo "$inflight")" --threads "$threads" --load "$seconds" --timeout 10 \
     "${extra[@]}" > "$work/$name.json" 2> "$work/$name.err" || true
  grep -q '"summary"' "$work/$name.json" || fail "$name gave no summary: $(cat "$work/$name.err")"
  sleep 0.3
}
# The baseline's relay and reply server for one reply size.
baselines=0
start_baseline() {  # each pair writes files of its own, so no earlier READY is taken for theirs
  baselines=$((baselines + 1))
  local echo_out="$work/echo-$baselines.out" relay_out="$work/relay-$baselines.out"
  "$build/bench/echo_server" --reply-bytes "$1" --run-seconds 300 > "$echo_out" 2>&1 &
  echo_pid=$!
  wait_for "$echo_out" READY "$echo_pid" || fail "echo_server did not start"
  "$build/bench/tcp_relay" --upstream "$(sed -n 's/^PORT=//p' "$echo_out")" --run-seconds 300 \
    > "$relay_out" 2>&1 &
  relay_pid=$!
  wait_for "$relay_out" READY "$relay_pid" || fail "tcp_relay did not start"
  relay_port=$(sed -n 's/^PORT=//p' "$relay_out")
}
stop_baseline() { stop_pids "$relay_pid" "$echo_pid"; relay_pid="" echo_pid=""; }

rows=()  # size|road|mode|file|baseline file
for s in $sizes; do
  for road in local upper; do
    if [ $road = local ]; then func=5999 body=${local_body[$s]} reply=${local_reply[$s]}
    else func=5303 body=${upper_body[$s]} reply=${upper_reply[$s]}; fi
    start_baseline "$reply"
    run "base-$road-$s-closed" "$relay_port" $func "$body"
    run "$road-$s-closed" "$listen_port" $func "$body"
    r=$rate
    if [ -z "$r" ]; then
      # A quarter of the relay's rate, but never more than the gateway's road
      # carries with room to spare: latency is read at a load it can serve.
      r=$(calc "int($(num "$(cat "$work/base-$road-$s-closed.json")" per_second) / 4)")
      half=$(calc "int($(num "$(cat "$work/$road-$s-closed.json")" per_second) / 2)")
      [ "$half" -lt "$r" ] && r=$half
    fi
    [ "$r" -ge 1 ] || r=1
    run "base-$road-$s-open" "$relay_port" $func "$body" "$r"
    run "$road-$s-open" "$listen_port" $func "$body" "$r"
    # The baseline once more after the gateway: its throughput is the mean
    # of both, and how far they differ shows how steady the machine was.
    run "base-$road-$s-closed2" "$relay_port" $func "$body"
    stop_baseline
    rows+=("$s|$road|closed|$road-$s-closed|base-$road-$s-closed" "$s|$road|open|$road-$s-open|base-$road-$s-open")
  done
done

# The burst: B connections open at once, each keeping 8 positions queries in
# flight until 8 x B were answered. While the upper side stays up every
# request must be answered with its data: no link closes, no "result
# unknown" and no "not ready" answers.
burst_line="" brc=0
if [ "$burst" -gt 0 ]; then
  settle "$gateway_pid"
  first=${sizes%% *}
  closes0=$(grep -c "async conn=.*closed" "$work/upper-sim.log" || true)
  breaks0=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "连接中断，正在尝试重连" || true)
  t0=$(date +%s%N)
  brc=0
  gw --port "$listen_port" --func 5303 --body "${upper_body[$first]}" --connections "$burst" --inflight 8 \
     --from 127.0.1.1 --sources 16 \
     --count $((burst * 8)) --timeout 30 --json > "$work/burst.json" 2> "$work/burst.err" || brc=$?
  t1=$(date +%s%N)
  sleep 0.5
  closes=$(( $(grep -c "async conn=.*closed" "$work/upper-sim.log" || true) - closes0 ))
  breaks=$(( $(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "连接中断，正在尝试重连" || true) - breaks0 ))
  answered=$(grep -c '"status"' "$work/burst.json" || true)
  good=$(grep -c '"status":"0"' "$work/burst.json" || true)
  unknown=$(grep -c "上级连接中断" "$work/burst.json" || true)
  notready=$(grep -c "上级连接未就绪" "$work/burst.json" || true)
  others=$((answered - good - unknown - notready))
  burst_ms=$(( (t1 - t0) / 1000000 ))
  burst_ok=$([ "$brc" = 0 ] && [ "$answered" = $((burst * 8)) ] && [ "$good" = "$answered" ] && [ "$closes" = 0 ] &&
             [ "$breaks" = 0 ] && echo met || echo MISSED)
  burst_line="burst: $burst connections x 8 in flight, $((burst * 8)) positions queries (${upper_reply[$first]} B answers) in $burst_ms ms
  answered $answered (with data $good), link closes $closes (gateway reconnects $breaks),
  \"上级连接中断，结果未知请先查询\" $unknown, \"上级连接未就绪，请稍候再试！\" $notready, other error replies $others; gwclient exit $brc"
fi

# Idle connections: how long until the gateway holds them all, and what
# each one costs it.
idle_line="" idle_ms="" idle_kb=""
if [ "$idle" -gt 0 ]; then
  settle "$gateway_pid"
  fd0=$(fds "$gateway_pid") rss0=$(rss_kb "$gateway_pid")
  t0=$(date +%s%N)
  # From 16 loopback addresses, as the burst: one address past its share (an
  # eighth of the gateway's connection slots) leaves the last eighth free for
  # other addresses, so it alone never holds all 4096.
  gw --port "$listen_port" --func 5999 --body x --connections "$idle" --idle 4 --from 127.0.1.1 --sources 16 \
    > "$work/idle.json" 2> "$work/idle.err" &
  client_pid=$!
  held=0 most=0
  for _ in $(seq 1 300); do  # at most 15 s
    now=$(( $(fds "$gateway_pid") - fd0 ))
    [ "$now" -gt "$most" ] && most=$now
    if [ "$now" -ge "$idle" ]; then held=1; break; fi
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.05
  done
  t1=$(date +%s%N)
  sleep 0.5
  rss1=$(rss_kb "$gateway_pid")
  wait "$client_pid" || true
  client_pid=""
  idle_line=$(cat "$work/idle.json")
  if [ $held = 1 ]; then idle_ms=$(( (t1 - t0) / 1000000 )); else idle_ms="never (at most $most of $idle at once)"; fi
  idle_kb=$(calc "($rss1 - $rss0) / $idle")
fi

# A client that pipelines 4 KiB pings and never reads its answers.
settle "$gateway_pid"
rss0=$(rss_kb "$gateway_pid") peak=$rss0
gw --port "$listen_port" --func 5999 --body "$(head -c 4000 /dev/zero | tr '\0' 'N')" --connections 2 \
   --never-read --load 5 > "$work/never.json" 2> "$work/never.err" &
client_pid=$!
while kill -0 "$client_pid" 2>/dev/null; do
  r=$(rss_kb "$gateway_pid"); [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.1
done
wait "$client_pid" || true
client_pid=""
never_line=$(cat "$work/never.json")
sleep 0.5
after=$(rss_kb "$gateway_pid")
alive=$(gw --port "$listen_port" --func 5999 --body alive --json --timeout 5 2>&1 || true)
hwm=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$gateway_pid/status" 2>/dev/null || true)

# The targets of closed-loop throughput against the relay: closed_target ROAD SIZE
closed_target() {
  if [ "$1" = upper ]; then
    if [ "$2" -le 64 ]; then echo 0.4; elif [ "$2" -le 512 ]; then echo 0.3; else echo 0.15; fi
  else
    if [ "$2" -le 512 ]; then echo 1.0; else echo 0.8; fi
  fi
}

# The report.
echo
printf '%-7s %-6s %-6s %8s %10s %9s %9s %9s   %s\n' size road mode "reply B" "replies/s" "p50 ms" "p99 ms" \
  "max ms" "vs baseline (same size, road, mode)"
errors=0 verdicts=()
for row in "${rows[@]}"; do
  IFS='|' read -r s road mode file base <<<"$row"
  g=$(cat "$work/$file.json") b=$(cat "$work/$base.json")
  [ $road = local ] && reply=${local_reply[$s]} || reply=${upper_reply[$s]}
  drift=""
  if [ $mode = closed ]; then
    b2=$(cat "$work/${base}2.json")
    errors=$((errors + $(num "$b2" errors) + $(num "$b2" refused)))
    r1=$(num "$b" per_second) r2=$(num "$b2" per_second)
    mean=$(calc "($r1 + $r2) / 2")
    drift=$(printf 'mean of %s before and %s after the gateway (%.0f%% apart)' "$r1" "$r2" \
      "$(calc "($r1 > $r2 ? $r1 - $r2 : $r2 - $r1) * 100 / ($mean > 0 ? $mean : 1)")")
    b=$(sed -E "s/\"per_second\":[0-9.]+/\"per_second\":$mean/" <<<"$b")
  fi
  for pair in "baseline|$b" "$road|$g"; do
    who=${pair%%|*} line=${pair#*|}
    errors=$((errors + $(num "$line" errors) + $(num "$line" refused)))
    note=""
    [ "$who" = baseline ] && note=$drift
    if [ "$who" != baseline ]; then
      tr=$(calc "$(num "$line" per_second) / $(num "$b" per_second)")
      pr=$(calc "$(num "$line" p99_ms) / ($(num "$b" p99_ms) > 0 ? $(num "$b" p99_ms) : 0.001)")
      note=$(printf 'throughput %.2fx, p99 %.2fx' "$tr" "$pr")
      [ "$(num "$line" unsent)" = 0 ] || note="$note, $(num "$line" unsent) due but unsent"
      if [ $mode = closed ]; then
        want=$(closed_target "$road" "$s")
        verdicts+=("$(printf '%-5s %6s B closed-loop throughput %.2fx of baseline (target >= %sx): %s' \
          "$road" "$s" "$tr" "$want" "$(awk -v a="$tr" -v b="$want" 'BEGIN{print (a>=b)?"met":"MISSED"}')")")
      elif [ $road = upper ] && [ "$s" -le 512 ]; then
        verdicts+=("$(printf '%-5s %6s B p99 at %s/s %.2fx of baseline (target <= 1.5x): %s' "$road" "$s" \
          "$(num "$line" target_rate | cut -d. -f1)" "$pr" "$(awk -v a="$pr" 'BEGIN{print (a<=1.5)?"met":"MISSED"}')")")
      fi
    fi
    printf '%-7s %-6s %-6s %8s %10s %9s %9s %9s   %s\n' "$s" "$who" "$mode" "$reply" "$(num "$line" per_second)" \
      "$(num "$line" p50_ms)" "$(num "$line" p99_ms)" "$(num "$line" max_ms)" "$note"
  done
done
echo
echo "upper-sim alone (its link driven as the gateway drives it; not the limit when at least 2x the gateway):"
for s in $sizes; do
  g=$(num "$(cat "$work/upper-$s-closed.json")" per_second)
  printf '  %6s B answers: %10s answers/s, %.1fx the gateway'"'"'s closed-loop upper road\n' "${upper_reply[$s]}" \
    "${sim_rate[$s]}" "$(calc "${sim_rate[$s]} / ($g > 0 ? $g : 1)")"
done
[ -z "$burst_line" ] || echo "$burst_line"
if [ "$idle" -gt 0 ]; then
  echo "idle connections: $idle opened by the client in $(num "$idle_line" open_ms) ms; the gateway held them all after ${idle_ms}$([[ "$idle_ms" =~ ^[0-9]+$ ]] && echo " ms") (target < 2000 ms)"
  echo "  gateway memory per idle connection: ${idle_kb} KiB (RSS growth / $idle; target <= 8 KiB); $(num "$idle_line" closed_by_peer) closed by the gateway"
fi
echo "never-reading client: $(num "$never_line" requests_sent) requests ($(num "$never_line" bytes_sent) bytes) pipelined in 5 s, $(num "$never_line" closed_by_peer) of 2 connections closed by the gateway"
echo "  gateway RSS $rss0 KiB before, peak $peak KiB while it ran (+$((peak - rss0)) KiB), $after KiB after; peak of the whole run (VmHWM) ${hwm:-unknown}"
case "$alive" in *'"status":"0"'*) echo "  the gateway still answers afterwards" ;; *) echo "  the gateway no longer answers: $alive"; errors=$((errors + 1)) ;; esac
echo
echo "targets:"
for v in "${verdicts[@]}"; do echo "  $v"; done
[ -z "$burst_line" ] ||
  echo "  burst: every request answered with its data, 0 link closes, 0 unknown and 0 not-ready answers: $burst_ok"
if [ "$idle" -gt 0 ]; then
  echo "  $idle idle connections held within 2000 ms: $([[ "$idle_ms" =~ ^[0-9]+$ ]] && [ "$idle_ms" -lt 2000 ] && echo met || echo MISSED)"
  echo "  memory per idle connection <= 8 KiB: $(awk -v a="$idle_kb" 'BEGIN{print (a<=8)?"met":"MISSED"}')"
fi
refused=$(iconv -f GBK -t UTF-8 -c "$day_log" | grep -c "错误" || true)
echo "error lines in the gateway's day log: $refused"

kill -TERM "$gateway_pid"
grc=0
wait "$gateway_pid" || grc=$?
gateway_pid=""
rc=0
if [ "$grc" -ne 0 ]; then echo "e2e_load: the gateway exited with $grc" >&2; rc=1; fi
if [ "$brc" -ne 0 ]; then echo "e2e_load: the burst's client failed ($brc): $(head -c 300 "$work/burst.err")" >&2; rc=1; fi
if [ "$errors" -ne 0 ]; then echo "e2e_load: $errors requests failed, timed out or were refused" >&2; rc=1; fi
exit "$rc"
