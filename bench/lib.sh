# Shared parts of bench/run and bench/load (sourced, with `repo` set): the
# Release binary, a scratch folder, karuv and nginx side by side on free
# ports, karuv's bench drives (bench/drive-fill.mjs) with a token of user 1,
# nginx serving karuv's own signed-in replies as static files, and wrk
# rounds that alternate the two servers, with their report table; and the
# exit that stops whatever a bench started, however it ends.

say() { printf '%s\n' "$*" >&2; }
grouped() { echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'; }  # 1000000 -> 1,000,000
size_text() {  # bytes -> "1 GiB", "16 MiB"
  if [ $(($1 % (1 << 30))) = 0 ]; then echo "$(($1 >> 30)) GiB"; else echo "$(($1 >> 20)) MiB"; fi
}
# Rows of the large bench drive (drive 2; bench/drive-fill.mjs prepare).
drive_rows=${BENCH_DRIVE_ROWS:-1000000}
export BENCH_DRIVE_ROWS=$drive_rows
die() { say "bench: $*"; exit 1; }

bench_tools() {
  export PATH=$PATH:/usr/sbin
  local tool
  for tool in wrk nginx curl node awk; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (KARUV_SETUP_BENCH=1 scripts/setup installs it)"
  done
  [ -d "$repo/tests/node_modules/better-sqlite3" ] || die "tests/node_modules is missing (scripts/setup installs it)"
  ulimit -n 65536 2>/dev/null || ulimit -n 4096 2>/dev/null || true  # room for the idle connections
}

# Sets KARUV_BIN, building build/bench/karuv (Release) when it is not given.
bench_binary() {
  if [ -z "${KARUV_BIN:-}" ]; then
    say "building $repo/build/bench/karuv (Release)"
    local build_log
    build_log=$(mktemp)
    if ! { cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARUV_TESTS=OFF &&
           cmake --build "$repo/build/bench" --target karuv; } >"$build_log" 2>&1; then
      tail -n 40 "$build_log" >&2
      rm -f "$build_log"
      die "build failed"
    fi
    rm -f "$build_log"
    KARUV_BIN=$repo/build/bench/karuv
  fi
  KARUV_BIN=$(cd "$(dirname "$KARUV_BIN")" && pwd)/$(basename "$KARUV_BIN")
  [ -x "$KARUV_BIN" ] || die "not an executable: $KARUV_BIN"
}

# ------------------------------------------------------------ scratch + exit
# Whatever a bench starts runs in the background as the leader of a process
# group of its own (setsid: with job control off a background child leads no
# group, so setsid makes one in place and the pid is the group's id). A
# signal to the group reaches what its leader forked: nginx's workers, curl
# under a loop, Chromium and the servers under a Node driver. The exit, after
# the last line, a failed step, Ctrl-C or a kill, gives every group still
# tracked SIGTERM (SIGCONT for one stopped on purpose), up to 15 s to go (a
# Node driver stops its own first), then SIGKILL.
karuv_pid="" nginx_pid="" tmp="" bench_groups=()
bench_spawn() {  # command...; sets spawned to its pid
  setsid "$@" &
  spawned=$!
  bench_groups+=("$spawned")
}
bench_track() { bench_groups+=("$1"); }  # pid of a group leader started by hand

stop_groups() {  # pid...: stops those groups and forgets them
  local g i left kept=() p
  [ $# -gt 0 ] || return 0
  for g; do
    kill -TERM -- "-$g" 2>/dev/null || true
    kill -CONT -- "-$g" 2>/dev/null || true
  done
  for i in $(seq 1 150); do
    left=0
    for g; do kill -0 -- "-$g" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for g; do
    kill -KILL -- "-$g" 2>/dev/null || true
    wait "$g" 2>/dev/null || true
  done
  for p in "${bench_groups[@]}"; do
    [[ " $* " == *" $p "* ]] || kept+=("$p")
  done
  bench_groups=("${kept[@]}")
}

# A step that a signal can still cut short: bash runs a trap only once its
# foreground command has ended, but the wait for a background one ends at once.
run_waited() {  # command... (its output goes where the caller's goes)
  local rc=0 me
  bench_spawn "$@"
  me=$spawned
  wait "$me" || rc=$?
  stop_groups "$me"
  return "$rc"
}

bench_cleanup() {
  stop_groups "${bench_groups[@]}"
  [ -z "$tmp" ] || rm -rf "$tmp"
}
trap bench_cleanup EXIT
trap 'exit 129' HUP
trap 'say "bench: SIGINT, stopping what the bench started"; exit 130' INT
trap 'say "bench: SIGTERM, stopping what the bench started"; exit 143' TERM

bench_scratch() {
  tmp=$(mktemp -d /tmp/karuv-bench.XXXXXX)
  chmod 755 "$tmp"  # nginx workers may run as another user
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    [ "$p" = "${karuv_port:-}" ] && continue
    port_busy "$p" || { echo "$p"; return; }
  done
  die "no free port found"
}
wait_port() {  # port pid what
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    kill -0 "$2" 2>/dev/null || die "$3 exited before answering"
    sleep 0.05
  done
  die "$3 does not answer on port $1"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
nginx_sum() {  # per-process function; master + workers
  local total p
  total=$($1 "$nginx_pid")
  for p in $(ps -o pid= --ppid "$nginx_pid"); do total=$((total + $($1 "$p"))); done
  echo "$total"
}
nginx_rss_kib() { nginx_sum rss_kib; }
nginx_pss_kib() { nginx_sum pss_kib; }

# A server that dies mid-run is reported with the way it ended.
alive() {  # label
  local rc
  if ! kill -0 "$karuv_pid" 2>/dev/null; then
    rc=0; wait "$karuv_pid" || rc=$?
    stop_groups "$karuv_pid"
    karuv_pid=""
    [ "$rc" -gt 128 ] && die "karuv was killed by signal $((rc - 128)) ($(kill -l $((rc - 128)))) during $1"
    die "karuv exited with status $rc during $1"
  fi
  [ -z "$nginx_pid" ] || kill -0 "$nginx_pid" 2>/dev/null || die "nginx exited during $1"
}

# ------------------------------------------------------------------- karuv
# The log holds the first administrator password: it is never printed.
start_karuv() {
  (cd "$work" && exec setsid "$KARUV_BIN") >"$tmp/karuv.log" 2>&1 &
  karuv_pid=$!
  bench_track "$karuv_pid"
  local i
  for i in $(seq 1 1200); do
    grep -q '系统启动成功,监听端口:' "$tmp/karuv.log" && break
    kill -0 "$karuv_pid" 2>/dev/null || { grep -v '密码' "$tmp/karuv.log" >&2; die "karuv exited at start"; }
    [ "$i" = 1200 ] && die "karuv did not start"
    sleep 0.1
  done
  wait_port "$karuv_port" "$karuv_pid" karuv
}
stop_karuv() {
  stop_groups "$karuv_pid"
  karuv_pid=""
}

# karuv in $tmp/karuv with the bench drives: a first start makes the
# database, the drives are filled while it is stopped, and the second start
# makes the catalogue indexes. Sets work, karuv_port, karuv_url and auth.
bench_karuv() {
  work=$tmp/karuv
  mkdir -p "$work/conf" "$work/assets"
  karuv_port=$(free_port)
  # The bench rows have no files: the hourly rescan is moved to February 31st.
  cat >"$work/conf/setting.json" <<EOF
{"auth_admin_user":"admin","domain_url":"http://127.0.0.1:3030","ossimagethumb":"1","port":"$karuv_port","timecycle":"0 0 31 2 *"}
EOF
  start_karuv
  stop_karuv
  say "filling the bench drives (10,101 and $(grouped "$drive_rows") rows)"
  run_waited node "$repo/bench/drive-fill.mjs" prepare "$work" || die "filling the drives failed"
  say "starting karuv on the filled database (the indexes are made)"
  start_karuv
  karuv_url=http://127.0.0.1:$karuv_port
  auth="Bearer $(node "$repo/bench/drive-fill.mjs" token "$work")"
}

# Signed-in requests of the benches: name|method|path|body. The folder is
# drive 1's "big" (bench/drive-fill.mjs).
big_folder=$(printf 'b%.0s' $(seq 1 40))
list_body="{\"driveid\":\"1\",\"p_file_id\":\"$big_folder\",\"page\":1,\"limit\":50}"
signed_requests=(
  "getdrivelist|GET|/api/file/getdrivelist|"
  "usedcapacity-1|GET|/api/file/getusedcapacity?driveid=1|"
  "usedcapacity-2|GET|/api/file/getusedcapacity?driveid=2|"
  "list|POST|/api/file/list|$list_body"
)
signed_field() {  # name field(2 method, 3 path, 4 body)
  local r
  for r in "${signed_requests[@]}"; do
    [ "${r%%|*}" = "$1" ] && { echo "$r" | cut -d'|' -f"$2"; return; }
  done
  die "no signed request $1"
}

# ------------------------------------------------------------------- nginx
# nginx on a free port, serving the index page and karuv's own replies to
# the signed-in requests as static files (karuv must be running).
bench_nginx() {
  ngx=$tmp/nginx
  mkdir -p "$ngx/conf" "$ngx/html/signed" "$ngx/logs" "$ngx/tmp"
  nginx_port=$(free_port)
  curl -s -o "$ngx/html/index.html" "$karuv_url/"
  local r name method path body
  for r in "${signed_requests[@]}"; do
    IFS='|' read -r name method path body <<<"$r"
    if [ "$method" = POST ]; then
      curl -s -f -o "$ngx/html/signed/$name.json" -H "Authorization: $auth" -H 'Content-Type: application/json' \
        --data-binary "$body" "$karuv_url$path" || die "$name: karuv refused the request"
    else
      curl -s -f -o "$ngx/html/signed/$name.json" -H "Authorization: $auth" "$karuv_url$path" ||
        die "$name: karuv refused the request"
    fi
    # A paged list ends in its count ("total"), the other replies in the status.
    grep -Eq '"status":1(,"total":[0-9]+)?}$' "$ngx/html/signed/$name.json" ||
      die "$name: karuv answers $(head -c 200 "$ngx/html/signed/$name.json")"
  done
  chmod -R a+rX "$ngx/html"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  sed -e "s|@USER_LINE@|$user_line|" -e "s|@WORKERS@|$(nproc)|" -e "s|@PREFIX@|$ngx|g" -e "s|@PORT@|$nginx_port|g" \
      -e "s|@KARUV_WORK@|$work|g" "$repo/bench/nginx.conf.in" >"$ngx/conf/nginx.conf"
  bench_spawn nginx -p "$ngx/" -e "$ngx/logs/error.log" -c "$ngx/conf/nginx.conf" -g 'daemon off;' 2>"$ngx/logs/stderr"
  nginx_pid=$spawned
  wait_port "$nginx_port" "$nginx_pid" nginx
  nginx_url=http://127.0.0.1:$nginx_port
}

# Same status and size from both servers; prints the size.
check() {  # path status [curl arguments]
  local k n path=$1 status=$2
  shift 2
  k=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$karuv_url$path")
  n=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$nginx_url$path")
  [ "$k" = "$n" ] && [ "${k%% *}" = "$status" ] || die "$path: karuv answers '$k', nginx '$n'"
  echo "${k#* }"
}
check_signed() {  # name; prints the size
  local method path body
  method=$(signed_field "$1" 2) path=$(signed_field "$1" 3) body=$(signed_field "$1" 4)
  if [ "$method" = POST ]; then
    check "$path" 200 -H "Authorization: $auth" -H 'Content-Type: application/json' --data-binary "$body"
  else
    check "$path" 200 -H "Authorization: $auth"
  fi
}

# -------------------------------------------------------------- throughput
# Every measure runs in rounds, karuv and nginx back to back and in turns
# first, so a neighbour's burst on the shared cores hits both alike. Each
# round leaves one line in $rows: R|label|server|round|amount|seconds|p50|p99.
bench_rounds_init() {
  rows=$tmp/rows
  : >"$rows"
  report_lua=$tmp/report.lua
  cat >"$report_lua" <<'LUA'
done = function(s, latency, requests)
  local e = s.errors
  io.write(string.format("BENCH %d %d %d %d %d %d\n", s.requests, s.duration,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99)))
end
LUA
}

# A wrk script for a signed-in request, with the report of every round.
signed_lua() {  # name; prints the script's path
  local method path body lua=$tmp/signed-$1.lua
  method=$(signed_field "$1" 2) body=$(signed_field "$1" 4)
  {
    echo "wrk.method = \"$method\""
    echo "wrk.headers[\"Authorization\"] = \"$auth\""
    if [ -n "$body" ]; then
      printf 'wrk.body = [[%s]]\n' "$body"
      echo 'wrk.headers["Content-Type"] = "application/json"'
    fi
    cat "$report_lua"
  } >"$lua"
  echo "$lua"
}

wrk_round() {  # label server base round path refusal(0|1) [script] [connections]
  local line req us err non2xx p50 p99
  run_waited wrk -t"$threads" -c"${8:-$conns}" -d"${seconds}s" --timeout 60s -s "${7:-$report_lua}" "$3$5" >"$tmp/wrk.out" &&
    line=$(grep '^BENCH' "$tmp/wrk.out") || { alive "$1"; die "wrk failed on $3$5"; }
  read -r _ req us err non2xx p50 p99 <<<"$line"
  alive "$1"
  [ "$err" = 0 ] || die "$1 ($2): $err socket errors"
  if [ "$6" = 0 ] && [ "$non2xx" != 0 ]; then die "$1 ($2): $non2xx unexpected statuses"; fi
  if [ "$6" = 1 ] && [ "$non2xx" != "$req" ]; then die "$1 ($2): some replies were not refusals"; fi
  awk -v l="$1" -v s="$2" -v r="$4" -v n="$req" -v us="$us" -v a="$p50" -v b="$p99" \
    'BEGIN { printf "R|%s|%s|%d|%d|%.6f|%.3f|%.3f\n", l, s, r, n, us / 1e6, a / 1000, b / 1000 }' >>"$rows"
}

in_rounds() {  # label kind(wrk|big) arguments of <kind>_round after the round
  local r first second server base label=$1 kind=$2
  shift 2
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then first=karuv second=nginx; else first=nginx second=karuv; fi
    say "$label: round $r/$rounds"
    for server in $first $second; do
      [ "$server" = karuv ] && base=$karuv_url || base=$nginx_url
      "${kind}_round" "$label" "$server" "$base" "$r" "$@"
    done
  done
}

# The table of every measure in $rows; the ratios and karuv's rates go to
# $tmp/ratios as label|karuv/nginx|karuv's rate.
report_table() {
  echo "| measure | karuv | nginx | karuv/nginx | per-round ratios |"
  echo "|---|---:|---:|---:|---|"
  awk -F'|' '
    function f(x) { return x < 10 ? sprintf("%.1f", x) : sprintf("%.0f", x) }
    $1 == "R" {
      key = $2 SUBSEP $3
      if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
      amount[key] += $5; secs[key] += $6; p50[key] += $7; p99[key] += $8; cnt[key]++
      rate[$2, $3, $4] = $5 / $6; nround[$2] = ($4 > nround[$2]) ? $4 : nround[$2]
    }
    END {
      for (i = 1; i <= n; i++) {
        l = order[i]; k = amount[l, "karuv"] / secs[l, "karuv"]; g = amount[l, "nginx"] / secs[l, "nginx"]
        lo = 1e9; hi = 0
        for (r = 1; r <= nround[l]; r++) {
          q = rate[l, "karuv", r] / rate[l, "nginx", r]
          if (q < lo) lo = q; if (q > hi) hi = q
        }
        printf "| %s | %s | %s | %.2f | %.2f to %.2f |\n", l, f(k), f(g), k / g, lo, hi
        if (p99[l, "karuv"] > 0) {
          sub(/ \(req\/s\)/, "", l)
          printf "| %s, p50 latency (ms) | %.2f | %.2f | %.2f | |\n", l,
            p50[order[i], "karuv"] / cnt[order[i], "karuv"], p50[order[i], "nginx"] / cnt[order[i], "nginx"],
            p50[order[i], "karuv"] / p50[order[i], "nginx"]
          printf "| %s, p99 latency (ms) | %.2f | %.2f | %.2f | |\n", l,
            p99[order[i], "karuv"] / cnt[order[i], "karuv"], p99[order[i], "nginx"] / cnt[order[i], "nginx"],
            p99[order[i], "karuv"] / p99[order[i], "nginx"]
        }
        ratio[order[i]] = k / g; krate[order[i]] = k
      }
      for (l in ratio) printf "%s|%.4f|%.1f\n", l, ratio[l], krate[l] > "/dev/stderr"
    }' "$rows" 2>"$tmp/ratios"
}
ratio_of() { awk -F'|' -v l="$1" '$1 == l { print $2 }' "$tmp/ratios"; }
rate_of() { awk -F'|' -v l="$1" '$1 == l { print $3 }' "$tmp/ratios"; }
goal() {  # ok(1|0) text
  if [ "$1" = 1 ]; then echo "- met:    $2"; else echo "- missed: $2"; fi
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

machine_line() {  # load average at the start
  local cpu
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, Linux $(uname -r), load average $1 at start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at end; load generator and servers share the cores"
}
