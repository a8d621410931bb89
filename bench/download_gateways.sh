# Sourced by the download benches (download_conns.sh, slow_link.sh,
# distant_download.sh): starting a gateway of a given build with its own
# upper-sim in a working folder of its own, optionally inside a network
# namespace, and the small helpers around it. The caller sets `me` (its name
# for messages) and `pids=()`, and stops what is in pids on exit with
# stop_started.

fail() { echo "$me: $*" >&2; exit 1; }

# Runs a command in network namespace $1 (empty: here); not for a command
# put in the background, whose pid would be the shell's, not its own.
in_ns() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

stop_started() {  # only what the script started, each by its own process id
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

need_builds() {  # build folders that must hold the gateway's programs
  local b p
  for b in "$@"; do
    for p in service/kelvanor tools/upper-sim/upper-sim tools/watchdog/watchdog tools/mkdeploy/mkdeploy; do
      [ -x "$b/$p" ] || { echo "$me: $b/$p is missing; build first" >&2; exit 2; }
    done
  done
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$me: $tool is needed" >&2; exit 2; }
  done
}

wait_for() {  # file, fixed text (UTF-8; the file may be GBK), pid that must live
  for _ in $(seq 1 600); do
    if [ -e "$1" ] && iconv -f GBK -t UTF-8 -c "$1" 2>/dev/null | grep -qF -- "$2"; then return 0; fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

free_port() {  # tcp or udp, [namespace]
  in_ns "${2:-}" python3 -c "import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM)
s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}

num() { sed -nE "s/.*\"$2\":\"?(-?[0-9a-z_.]+)\"?.*/\1/p" <<<"$1"; }
calc() { awk "BEGIN { printf \"%s\", ($*) }"; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# A file of $3 random bytes, named $2, in working folder $1's Download folder.
download_file() {
  mkdir -p "$1/Download"
  head -c "$3" /dev/urandom > "$1/Download/$2"
}

# Starts upper-sim and a gateway of build $1 in folder $2 with the download
# idle time $3, in network namespace $4 (empty: this one); sets gw_pid and
# gw_port. The gateway listens on every address of its namespace.
start_gateway() {
  local b=$1 work=$2 idle=$3 ns=${4:-} sim_pid sim_port send_port broadcast_port day_log prefix=()
  # Not through in_ns: what runs in the background must be the pid kept.
  [ -z "$ns" ] || prefix=(ip netns exec "$ns")
  mkdir -p "$work/Download"
  "$b/tools/mkdeploy/mkdeploy" "$work/Deployment.conf"
  echo "account 990001 password=111111 name=登录 rights=1234 branch=0 tabconfirm=1 message=0" > "$work/accounts.txt"
  "${prefix[@]}" "$b/tools/upper-sim/upper-sim" --deploy "$work/Deployment.conf" --accounts "$work/accounts.txt" \
    --port 0 --log "$work/upper-sim.log" --request-log off --run-seconds 3600 \
    < /dev/null > "$work/upper-sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for "$work/upper-sim.out" READY "$sim_pid" || fail "upper-sim did not start"
  sim_port=$(sed -n 's/^PORT=//p' "$work/upper-sim.out")
  gw_port=$(free_port tcp "$ns")
  send_port=$(free_port udp "$ns")
  broadcast_port=$(free_port udp "$ns")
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
  day_log="$work/Log/$(date +%Y%m%d).log"
  (cd "$work" && { ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } &&
    QT_QPA_PLATFORM=offscreen exec "${prefix[@]}" "$b/service/kelvanor") > "$work/kelvanor.out" 2>&1 &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for "$day_log" "程序启动" "$gw_pid" || fail "the gateway of $b did not start"
  in_ns "$ns" "$b/tools/watchdog/watchdog" start --dir "$work" --seconds 30 > /dev/null
  wait_for "$day_log" "开始本地侦听，端口：$gw_port" "$gw_pid" || fail "the service of $b did not come up"
}

# Lines the gateway in folder $1 logged with fixed text $2.
log_count() { iconv -f GBK -t UTF-8 -c "$1/Log/"*.log 2>/dev/null | grep -cF -- "$2" || true; }
# $1 with $2 decimals (default 2).
fixed() { awk "BEGIN { printf \"%.${2:-2}f\", ($1) }"; }

# Network namespaces for the link benches (root): a script sets `top` (its
# working folder) and calls start_namespaces once; add_ns makes a namespace
# with the machine's own TCP settings (a new one may start from the kernel's
# defaults), and everything started and every namespace made goes at exit.
start_namespaces() {
  spaces=()
  trap cleanup_namespaces EXIT
  trap 'exit 130' INT TERM
}
cleanup_namespaces() {
  stop_started
  local ns
  for ns in "${spaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "$me: working folders kept: $top"; else rm -rf "$top"; fi
}
add_ns() {
  ip netns add "$1"
  spaces+=("$1")
  ip -n "$1" link set lo up
  local k
  for k in net.ipv4.tcp_congestion_control net.ipv4.tcp_rmem net.ipv4.tcp_wmem; do
    ip netns exec "$1" sysctl -qw "$k=$(sysctl -n "$k" | tr '\t' ' ')"
  done
}
