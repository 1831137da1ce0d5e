#!/usr/bin/env bash
# Compares ternbell with a one-worker nginx stream server returning the same
# banner: connections per second under the same load, and ternbell's memory
# while 10,000 connections are open at once. Everything runs inside a network
# namespace this script creates, so port 9999 is free and loopback is private.
# Needs root, nginx and its stream module.
#
#   bench/banner_vs_nginx.sh [build-dir]        (default: build)
# Tunables (environment): TOTAL=200000 CONCURRENCY=256 THREADS=4 ROUNDS=3 HOLD=10000
# NGINX_BACKLOG=N adds "backlog=N" to nginx's listen (its own default is 511;
# ternbell uses the kernel's somaxconn).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bin=$build/bin
total=${TOTAL:-200000}
concurrency=${CONCURRENCY:-256}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
hold=${HOLD:-10000}
nginx_port=9998
nginx_listen="127.0.0.1:$nginx_port${NGINX_BACKLOG:+ backlog=$NGINX_BACKLOG}"
module=/usr/lib/nginx/modules/ngx_stream_module.so

for f in "$bin/ternbell" "$bin/banner_load" /usr/sbin/nginx "$module"; do
  [ -e "$f" ] || { echo "banner_vs_nginx: missing $f" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "banner_vs_nginx: run as root" >&2; exit 1; }

ns=tw-bn-bench-$$
scratch=$(mktemp -d /tmp/tw-bn-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
forget() {  # pid: already reaped, so cleanup must not signal it (it may be reused)
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# Enough descriptors for 10,000 held connections on the client side, and for
# nginx, which inherits this limit.
hard=$(ulimit -Hn)
want=30000
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
ulimit -n "$want"

ip netns add "$ns"
ip -n "$ns" link set lo up
# Loopback only: widen the client port range so a long run cannot exhaust it.
ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
# Only for foreground commands: backgrounded, a function would leave a
# subshell between $! and the program.
in_ns() { ip netns exec "$ns" "$@"; }

wait_port() {  # port: wait up to 5 s until something accepts on it
  local i
  for i in $(seq 100); do
    if in_ns "$bin/banner_load" --port "$1" --total 1 --concurrency 1 >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "banner_vs_nginx: nothing serves port $1" >&2
  exit 1
}

# ip netns exec replaces itself with the program, so $! is the server's PID.
ip netns exec "$ns" "$bin/ternbell" >"$scratch/ternbell.out" 2>&1 &
ternbell_pid=$!
pids+=("$ternbell_pid")
wait_port 9999
[ "$(readlink "/proc/$ternbell_pid/exe")" = "$bin/ternbell" ] || { echo "banner_vs_nginx: lost ternbell's PID" >&2; exit 1; }

# The same 89 bytes as ternbell's banner; every load run checks the bytes it
# gets, so a difference here shows up as failures.
cat >"$scratch/nginx.conf" <<CONF
load_module $module;
worker_processes 1;
daemon off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 20000; }
stream {
  server {
    listen $nginx_listen;
    return "\n*** UNAUTHORIZED ACCESS PROHIBITED ***\n*** YOUR CONNECTION ATTEMPT HAS BEEN LOGGED ***\n\n";
  }
}
CONF
ip netns exec "$ns" /usr/sbin/nginx -p "$scratch" -e "$scratch/error.log" -c "$scratch/nginx.conf" \
  >"$scratch/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"
nginx_worker=$(cat "/proc/$nginx_pid/task/$nginx_pid/children" | awk '{print $1}')
[ -n "$nginx_worker" ] || { echo "banner_vs_nginx: no nginx worker" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# One load run; prints "<connections/s> <server CPU us per connection> <failures>".
# The rate counts only connections that got the exact banner.
measure() {  # port server-pid
  local before after out rate ok failed
  before=$(cpu_ticks "$2")
  out=$(in_ns "$bin/banner_load" --port "$1" --total "$total" --concurrency "$concurrency" \
        --threads "$threads") || tail -n 3 "$scratch/error.log" >&2
  after=$(cpu_ticks "$2")
  rate=$(sed -E 's/.*: ([0-9]+) connections\/s/\1/' <<<"$out")
  ok=$(sed -E 's/connections: ([0-9]+) ok.*/\1/' <<<"$out")
  failed=$(sed -E 's/.* ([0-9]+) failures.*/\1/' <<<"$out")
  [ "$ok" -gt 0 ] || { echo "banner_vs_nginx: port $1 served nothing: $out" >&2; exit 1; }
  echo "$rate $(( (after - before) * 1000 * 1000 / $(getconf CLK_TCK) / ok )) $failed"
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "load: $total connections per run, $concurrency in flight, $threads client threads, $rounds rounds"
echo "nginx: listen $nginx_listen"
in_ns "$bin/banner_load" --port 9999 --total 20000 --concurrency "$concurrency" --threads "$threads" >/dev/null || true
in_ns "$bin/banner_load" --port "$nginx_port" --total 20000 --concurrency "$concurrency" --threads "$threads" >/dev/null || true
t_rates=() n_rates=()
for r in $(seq "$rounds"); do
  read -r t t_cpu t_fail < <(measure 9999 "$ternbell_pid")
  read -r n n_cpu n_fail < <(measure "$nginx_port" "$nginx_worker")
  t_rates+=("$t") n_rates+=("$n")
  printf 'round %d: ternbell %6d conn/s, %s us CPU/conn, %s failures;  nginx %6d conn/s, %s us CPU/conn, %s failures\n' \
    "$r" "$t" "$t_cpu" "$t_fail" "$n" "$n_cpu" "$n_fail"
done
t_med=$(printf '%s\n' "${t_rates[@]}" | median)
n_med=$(printf '%s\n' "${n_rates[@]}" | median)
echo "median: ternbell $t_med connections/s, nginx $n_med connections/s"
awk -v t="$t_med" -v n="$n_med" 'BEGIN {printf "ratio ternbell/nginx: %.2f\n", t / n}'

# Memory with $hold connections open at once (clients that never read).
hold_rss() {  # port server-pid name
  local out=$scratch/hold.out before_rss before_hwm during_rss during_hwm i
  before_rss=$(status_kb "$2" VmRSS)
  before_hwm=$(status_kb "$2" VmHWM)
  ip netns exec "$ns" "$bin/banner_load" --port "$1" --hold "$hold" --hold-seconds 3 >"$out" 2>&1 &
  local load=$!
  pids+=("$load")
  for i in $(seq 600); do grep -q holding "$out" && break; sleep 0.1; done
  sleep 1
  during_rss=$(status_kb "$2" VmRSS)
  during_hwm=$(status_kb "$2" VmHWM)
  wait "$load" || true
  forget "$load"
  printf '%-8s %s; VmRSS %s kB -> %s kB, VmHWM %s kB -> %s kB\n' "$3" \
    "$(head -n 1 "$out")" "$before_rss" "$during_rss" "$before_hwm" "$during_hwm"
}
echo "memory with $hold connections open at once:"
hold_rss 9999 "$ternbell_pid" ternbell
hold_rss "$nginx_port" "$nginx_worker" nginx
