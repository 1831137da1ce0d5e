# Two-host test world in network namespaces, sourced by scripts/demo and the
# end-to-end tests. Nothing here touches the machine's own namespace: every
# address, route and firewall rule lives inside the namespaces it creates.
#
#   defender  198.51.100.1/24 on $TW_VETH_DEF in $TW_NS_DEF
#   attacker  198.51.100.2/24 on $TW_VETH_ATT in $TW_NS_ATT (more addresses
#             with tw_world_add_attacker_addr)
#
# and, after tw_world_ipv6, 2001:db8::1 and 2001:db8::2 with 2001:db8::/32 on
# the link.
#
# Processes started with tw_spawn are remembered by PID and stopped by PID in
# tw_world_down, which the caller installs as an EXIT trap. Requires root.

TW_DEF_ADDR=198.51.100.1
TW_ATT_ADDR=198.51.100.2
TW_DEF_ADDR6=2001:db8::1
TW_ATT_ADDR6=2001:db8::2
TW_NS_DEF=
TW_NS_ATT=
TW_VETH_DEF=
TW_VETH_ATT=
TW_SPAWNED_PIDS=()

# tw_capture_user: makes sure the user the daemon's capture reader runs as
# by default exists, creating it as a packaged install does (a system user
# with no home and no shell) when missing. Every test that starts the daemon
# with the default captureUser calls it; tests running side by side may
# race to create it, so a useradd that loses the race is fine.
tw_capture_user() {
  local i
  for ((i = 0; i < 50; i++)); do
    id -u _ternwatch >/dev/null 2>&1 && return 0
    useradd --system --no-create-home --shell /usr/sbin/nologin _ternwatch >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "could not create the capture user _ternwatch" >&2
  return 1
}

# tw_world_up TAG: TAG must be short and unique (the caller's PID is a good
# part of it); interface names are limited to 15 characters.
tw_world_up() {
  local tag=$1
  # Every world runs a daemon, whose reader needs its user.
  tw_capture_user || return 1
  TW_NS_DEF="tw-def-$tag"
  TW_NS_ATT="tw-att-$tag"
  TW_VETH_DEF="twd$tag"
  TW_VETH_ATT="twa$tag"
  if (( ${#TW_VETH_DEF} > 15 )); then
    echo "netns: tag '$tag' makes interface names too long" >&2
    return 1
  fi
  ip netns add "$TW_NS_DEF" || return 1
  ip netns add "$TW_NS_ATT" || return 1
  # Create the pair inside the defender namespace and move one end, so the
  # host namespace never holds either interface, not even for a moment.
  ip -n "$TW_NS_DEF" link add "$TW_VETH_DEF" type veth peer name "$TW_VETH_ATT" || return 1
  ip -n "$TW_NS_DEF" link set "$TW_VETH_ATT" netns "$TW_NS_ATT" || return 1
  local ns
  for ns in "$TW_NS_DEF" "$TW_NS_ATT"; do
    ip -n "$ns" link set lo up || return 1
  done
  ip -n "$TW_NS_DEF" addr add "$TW_DEF_ADDR/24" dev "$TW_VETH_DEF" || return 1
  ip -n "$TW_NS_ATT" addr add "$TW_ATT_ADDR/24" dev "$TW_VETH_ATT" || return 1
  ip -n "$TW_NS_DEF" link set "$TW_VETH_DEF" up || return 1
  ip -n "$TW_NS_ATT" link set "$TW_VETH_ATT" up || return 1
  # Packets with forged sources (240.0.0.0/4 floods) must reach the capture
  # and the defender's stack alike; replies to them simply have no route.
  ip netns exec "$TW_NS_DEF" sysctl -qw net.ipv4.conf.all.rp_filter=0 \
    "net.ipv4.conf.$TW_VETH_DEF.rp_filter=0" >/dev/null || true
  # Wait until both ends report carrier (operstate "up").
  local i
  for i in $(seq 1 50); do
    if [[ $(ip netns exec "$TW_NS_DEF" cat "/sys/class/net/$TW_VETH_DEF/operstate") == up &&
          $(ip netns exec "$TW_NS_ATT" cat "/sys/class/net/$TW_VETH_ATT/operstate") == up ]]; then
      return 0
    fi
    sleep 0.1
  done
  echo "netns: link between $TW_NS_ATT and $TW_NS_DEF did not come up" >&2
  return 1
}

# tw_world_ipv6: IPv6 on the link too, after tw_world_up: TW_DEF_ADDR6 and
# TW_ATT_ADDR6, each with all of 2001:db8::/32 on the link, so every IPv6
# address added to the attacker is a neighbour with no route to set. Every
# IPv6 address here is added with nodad: duplicate address detection would
# hold it "tentative", unusable as a source or destination, for a second or
# more, and on a link of two namespaces there is nothing to detect.
tw_world_ipv6() {
  ip -n "$TW_NS_DEF" addr add "$TW_DEF_ADDR6/32" dev "$TW_VETH_DEF" nodad &&
    ip -n "$TW_NS_ATT" addr add "$TW_ATT_ADDR6/32" dev "$TW_VETH_ATT" nodad
}

# tw_world_add_attacker_addr ADDR: one more source address for the attacker,
# IPv4 or (after tw_world_ipv6) IPv6.
tw_world_add_attacker_addr() {
  if [[ $1 == *:* ]]; then
    ip -n "$TW_NS_ATT" addr add "$1/128" dev "$TW_VETH_ATT" nodad
  else
    ip -n "$TW_NS_ATT" addr add "$1/32" dev "$TW_VETH_ATT"
  fi
}

# tw_in_def CMD...: run a command inside the defender namespace.
tw_in_def() { ip netns exec "$TW_NS_DEF" "$@"; }
# tw_in_att CMD...: run a command inside the attacker namespace.
tw_in_att() { ip netns exec "$TW_NS_ATT" "$@"; }

# tw_spawn VAR NS DIR OUT ERR CMD...: start CMD in namespace NS with working
# directory DIR and its output in files OUT and ERR; the PID (of CMD itself,
# since ip netns exec replaces itself with CMD) goes into variable VAR and
# onto the list that tw_world_down stops. Job control is switched on for the
# start so that the child keeps the default SIGINT action instead of the
# "ignored" that bash gives asynchronous commands; the daemon is stopped with
# SIGINT just as an operator's Ctrl+C would.
tw_spawn() {
  local __var=$1 ns=$2 dir=$3 out=$4 err=$5
  shift 5
  local had_m=0
  [[ $- == *m* ]] && had_m=1
  set -m
  ( cd "$dir" && exec ip netns exec "$ns" "$@" ) >"$out" 2>"$err" </dev/null &
  local pid=$!
  (( had_m )) || set +m
  TW_SPAWNED_PIDS+=("$pid")
  printf -v "$__var" '%s' "$pid"
}

# tw_stop PID [SIGNAL]: stop one process we started, waiting up to 5 s
# before SIGKILL. Returns at once if it has already ended.
tw_stop() {
  local pid=$1 sig=${2:-TERM} i
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# tw_world_down: stop every process started with tw_spawn, by PID, then
# remove both namespaces (which takes the veth pair and every firewall rule
# added inside them along).
tw_world_down() {
  local pid
  for pid in "${TW_SPAWNED_PIDS[@]}"; do
    tw_stop "$pid"
    wait "$pid" 2>/dev/null || true
  done
  TW_SPAWNED_PIDS=()
  [[ -n $TW_NS_ATT ]] && ip netns del "$TW_NS_ATT" 2>/dev/null
  [[ -n $TW_NS_DEF ]] && ip netns del "$TW_NS_DEF" 2>/dev/null
  TW_NS_ATT='' TW_NS_DEF=''
  return 0
}

# tw_daemon_test PREFIX: the start of a test that runs Ternwatch in the two
# namespaces (needs scripts/lib/check.sh too): skips unless root with ip,
# hping3 and timeout; sets bin (the Ternwatch under test) and scratch (a
# fresh directory /run/PREFIX.*), and removes the namespaces and the
# directory on every way out. The daemon refuses a control socket below a
# directory others may write, /tmp included, so test directories that hold
# one are made under /run.
tw_daemon_test() {
  tw_require_root
  tw_require_tools ip hping3 timeout
  bin=${TW_BIN_DIR:?}/Ternwatch
  scratch=$(mktemp -d "/run/$1.XXXXXX")
  trap 'tw_world_down; rm -rf "$scratch"' EXIT
}

# tw_daemon_config BLOCK MAX [LINE...]: $scratch/config.yaml for the
# daemon under test: blockDuration BLOCK, maxScanAttempts MAX, capture on the
# defender's veth, the control socket and the log (tw.log) in $scratch, then
# each LINE as given (an indented LINE right after the logging mapping
# belongs to it).
tw_daemon_config() {
  cat >"$scratch/config.yaml" <<YAML
blockDuration: $1
maxScanAttempts: $2
device: $TW_VETH_DEF
controlSocket: $scratch/control.sock
logging:
  filePath: $scratch/tw.log
YAML
  shift 2
  (($#)) && printf '%s\n' "$@" >>"$scratch/config.yaml"
  return 0
}

# tw_e2e_scratch PREFIX: sets scratch to a fresh directory /run/PREFIX.* of
# mode 755 and removes it and the namespaces on every way out
# (TW_E2E_KEEP=1 keeps the directory).
tw_e2e_scratch() {
  scratch=$(mktemp -d "/run/$1.XXXXXX")
  chmod 755 "$scratch"
  trap tw_e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}
tw_e2e_cleanup() {
  tw_world_down
  if [[ ${TW_E2E_KEEP:-0} == 1 ]]; then echo "scratch directory kept: $scratch"; else rm -rf "$scratch"; fi
}

TW_NETNS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# tw_banner_bytes: the exact 89 bytes ternbell sends on every connection,
# from the file the program is built from.
tw_banner_bytes() {
  cat "$TW_NETNS_LIB_DIR/../../banner/banner.txt"
}
