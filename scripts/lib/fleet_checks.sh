# The checks the fleet's end-to-end tests share, sourced after
# scripts/lib/fleet_world.sh: a scratch directory under /run (the daemon
# refuses a control socket below a directory others may write) and reading
# the daemons' logs (over scripts/lib/daemon_log.sh; waits are tw_wait_for).
#
#   fleet_checks_scratch NAME   makes $scratch (/run/NAME.*) and removes it,
#                               and the world, on every way out
#                               (TW_E2E_KEEP=1 keeps it)
#   log_of H                    host H's log ($scratch/hH+1/tw.log)
#   ready H                     host H's capture is open: a SYN from
#                               ${PROBE[H]} shows up in its log
#   fleet_checks_names          the world's names as the tests use them:
#                               NS_R, NS_A, NS_H[], DEV_H[], ADDR_H[], and
#                               in_att CMD (in the scanner's namespace),
#                               dir_of H ($scratch/hH+1), ctl H ARGS (host
#                               H's control command on its socket)
#   start_redis                 redis-server on $REDIS:6379 in $NS_R, its
#                               files under $scratch/redis; true once it
#                               answers PING (10 s); sets redis_pid
#   stop_hosts H...             sends each host SIGINT and waits for it (10 s
#                               each); fails, noting the host's status, unless
#                               every one exits 0 with "Stopping..." last

# shellcheck source=daemon_log.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_log.sh"

fleet_checks_scratch() {
  scratch=$(mktemp -d "/run/$1.XXXXXX")
  chmod 755 "$scratch"
  trap fleet_checks_cleanup EXIT
  trap 'exit 130' INT TERM
}
fleet_checks_cleanup() {
  fleet_world_down
  if [[ ${TW_E2E_KEEP:-0} == 1 ]]; then echo "scratch directory kept: $scratch"; else rm -rf "$scratch"; fi
}

note() { printf '      %s\n' "$@"; }
now() { date +%s.%N; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
add() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.3f", s }' "$@"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
# grep reads to the end: with -q it would leave sed to a SIGPIPE, which
# pipefail reports as a failure once the log is long.
logged() { messages "$1" | grep -E -- "$2" >/dev/null; }
count_messages() { messages "$1" | grep -cE -- "$2"; }
log_of() { printf '%s/h%d/tw.log' "$scratch" "$(($1 + 1))"; }

ready() {
  local h=$1 port log
  log=$(log_of "$h")
  for port in $(seq 7 36); do
    ip netns exec "$FW_NS_A" timeout 5 hping3 -q -S -a "${PROBE[h]}" -p "$port" -c 1 "${FW_ADDR_H[h]}" \
      >/dev/null 2>&1
    tw_wait_for 0.5 logged "$log" "^Scan detected on port $port from $(re_ip "${PROBE[h]}")$" && return 0
  done
  return 1
}

# shellcheck disable=SC2034  # the names are the tests' own
fleet_checks_names() {
  NS_R=$FW_NS_R
  NS_A=$FW_NS_A
  NS_H=("${FW_NS_H[@]}")
  DEV_H=("${FW_DEV_H[@]}")
  ADDR_H=("${FW_ADDR_H[@]}")
}
in_att() { ip netns exec "$NS_A" "$@"; }
dir_of() { printf '%s/h%d' "$scratch" "$(($1 + 1))"; }
# shellcheck disable=SC2154  # bin: the built tree, from netns_test.sh
ctl() { ip netns exec "${NS_H[$1]}" "$bin/Ternwatch" "${@:2}" --socket "$(dir_of "$1")/control.sock"; }

# shellcheck disable=SC2154  # REDIS: the server's address, from the test
start_redis() {
  mkdir -p "$scratch/redis"
  tw_spawn redis_pid "$NS_R" "$scratch/redis" "$scratch/redis/out" "$scratch/redis/err" \
    redis-server --bind "$REDIS" --port 6379 --save "" --appendonly no --protected-mode no \
    --daemonize no --dir "$scratch/redis"
  tw_wait_for 10 eval 'ip netns exec "$NS_R" redis-cli -h "$REDIS" ping >/dev/null 2>&1'
}

# shellcheck disable=SC2154  # tw_pids: the daemons the test started
stop_hosts() {
  local h st last ok=0
  for h in "$@"; do
    kill -INT "${tw_pids[h]}"
    for _ in $(seq 1 100); do kill -0 "${tw_pids[h]}" 2>/dev/null || break; sleep 0.1; done
    wait "${tw_pids[h]}"
    st=$?
    last=$(messages "$(log_of "$h")" | tail -n 3)
    [[ $st == 0 && ${last##*$'\n'} == "Stopping..." ]] || { ok=1; note "host $((h + 1)): status $st, last lines:" "$last"; }
  done
  return "$ok"
}
