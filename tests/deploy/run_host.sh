#!/usr/bin/env bash
# scripts/run-host on a "host" in a network namespace, with its default
# route through a peer namespace: run-host writes config.yaml from the real
# example (only the log path moved into a scratch directory), whitelists the
# host's own addresses, and runs ternbell as nobody. The host then opens more
# outgoing connections than maxScanAttempts and must not block itself,
# while the same number of attempts from the peer does get the peer blocked.
# Needs root; skips (77) without it.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
exec </dev/null

src=${TW_SOURCE_DIR:?}
build=${1:?usage: run_host.sh BUILD-DIR}
tw_require_root
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

scratch=$(mktemp -d /run/tw-runhost.XXXXXX)
chmod 755 "$scratch"
cleanup() {
  tw_world_down
  rm -rf "$scratch"
}
trap cleanup EXIT
tw_world_up "rh$$" || exit 1
ip -n "$TW_NS_DEF" route add default via "$TW_ATT_ADDR"
host=$TW_DEF_ADDR
peer=$TW_ATT_ADDR

# A copy of the repository's run-host beside the real example, whose log
# path and control socket alone point into the scratch directory (another
# test's daemon may hold the default socket).
repo=$scratch/repo
mkdir -p "$repo/scripts/lib" "$repo/scripts/systemd"
cp "$src/scripts/run-host" "$repo/scripts/"
cp "$src/scripts/lib/unit_limits.sh" "$repo/scripts/lib/"
cp "$src/scripts/systemd/Ternwatch-nft.service.in" "$repo/scripts/systemd/"
log=$scratch/log/Ternwatch.log
sed -e "s|^\( *filePath:\).*|\1 $log|" -e "s|^controlSocket:.*|controlSocket: $scratch/control.sock|" \
  "$src/config.example.yaml" >"$repo/config.example.yaml"
limit=$(sed -n 's/^maxScanAttempts: *//p' "$repo/config.example.yaml")
attempts=$((limit + 5))

tw_spawn runhost "$TW_NS_DEF" "$repo" "$scratch/run-host.out" "$scratch/run-host.err" \
  env TW_BUILD_DIR="$build" bash "$repo/scripts/run-host"

wait_for() { # wait_for <tenths> <command...>
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
check "Ternwatch started by run-host logs its configuration" \
  wait_for 100 logged "  Max scan attempts before blocking: $limit"
# The capture opens after the block: the peer knocks until it is seen, so
# that the host's connections below meet a daemon that watches.
seen_peer() { logged "from $peer"; }
for ((i = 0; i < 100; i++)); do
  tw_in_att timeout 2 nc -z -w 1 "$host" $((5000 + i)) 2>/dev/null
  seen_peer && break
  sleep 0.1
done
check "the daemon sees the peer's SYNs" seen_peer

config=$repo/config.yaml
check "config.yaml names the default route's device" grep -qx "device: $TW_VETH_DEF" "$config"
check "config.yaml whitelists the host's addresses, with the reason" \
  eval 'grep -qx "  - $host" "$config" && grep -qx "  - 127.0.0.1" "$config" &&
        grep -q "^# run-host: every IPv4 address of this host" "$config"'
check "the daemon runs with that whitelist" \
  grep -qF "  Whitelisted IPs: [127.0.0.1 $host]" "$log"
check "without ipv6, config.yaml lists no IPv6 address and keeps ipv6: false" \
  eval '! grep -q "^  - .*:" "$config" && grep -qx "ipv6: false" "$config"'

# ternbell, a child of run-host, runs as nobody and answers.
bell=$(ps -o pid=,comm= --ppid "$runhost" | awk '$2 == "ternbell" { print $1 }')
daemon=$(ps -o pid=,comm= --ppid "$runhost" | awk '$2 == "Ternwatch" { print $1 }')
check "ternbell runs as nobody" \
  eval '[[ -n $bell ]] && [[ $(awk "/^Uid:/ { print \$3 }" /proc/$bell/status) == $(id -u nobody) ]]'
banner() { [[ $(tw_in_def timeout 2 socat -u TCP:127.0.0.1:9999 STDOUT 2>/dev/null) == "$(tw_banner_bytes)" ]]; }
check "ternbell serves the banner on port 9999" wait_for 30 banner

# The host's own outgoing connections: more than the limit, to a closed port
# of the peer (each is one SYN from the host's address, answered by a reset).
for ((i = 0; i < attempts; i++)); do
  tw_in_def timeout 2 nc -z -w 1 "$peer" $((3000 + i)) 2>/dev/null
done

# Control: as many attempts from the peer do get it blocked.
for ((i = 0; i < attempts; i++)); do
  tw_in_att timeout 2 nc -z -w 1 "$host" $((4000 + i)) 2>/dev/null
done
blocked() { tw_in_def iptables -S INPUT | grep -qx -- "-A INPUT -s $peer/32 -j DROP"; }
check "$attempts attempts from the peer: the peer is blocked (the daemon watches)" wait_for 50 blocked
# The one capture takes SYNs in order: with the peer's later ones acted on,
# the host's have been too.
rules() { tw_in_def iptables -S INPUT; tw_in_def iptables -t nat -S PREROUTING; }
check "$attempts outgoing connections: the host's own address is not blocked" \
  eval '! rules | grep -qF -- "-s $host/32" && ! logged "from $host"'

# Ctrl+C's SIGINT stops the daemon; run-host then ends and takes ternbell along.
[[ -n $daemon ]] && kill -INT "$daemon"
ended() { ! kill -0 "$runhost" 2>/dev/null; }
check "after SIGINT to Ternwatch, run-host ends" wait_for 100 ended
# Gone, or a zombie left for whoever adopted it to reap.
gone() { [[ ! -e /proc/$1 ]] || [[ $(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) == Z ]]; }
check "ternbell is stopped with it" eval '[[ -n $bell ]] && wait_for 50 gone "$bell"'

# With firewall: nftables run-host starts the daemon under the bounding set
# and no_new_privs of Ternwatch-nft.service; once its reader runs, the
# daemon keeps CAP_NET_ADMIN and CAP_KILL (bits 12 and 5) alone.
sed -i "s/^firewall: .*/firewall: nftables/" "$config"
runs() { [[ $(grep -c "Running\.\.\. Press Ctrl+C to stop" "$log") == 2 ]]; }
tw_spawn runhost "$TW_NS_DEF" "$repo" "$scratch/run-host.out" "$scratch/run-host.err" \
  env TW_BUILD_DIR="$build" bash "$repo/scripts/run-host"
if wait_for 100 runs; then
  daemon=$(ps -o pid=,comm= --ppid "$runhost" | awk '$2 == "Ternwatch" { print $1 }')
  status_of() { grep -E "^(CapEff|CapBnd|NoNewPrivs):" "/proc/$daemon/status" | tr -s '\t\n' '  '; }
  check_eq "firewall: nftables: the daemon run by run-host keeps CAP_NET_ADMIN and CAP_KILL, no_new_privs set" \
    "CapEff: 0000000000001020 CapBnd: 0000000000001020 NoNewPrivs: 1 " "$(status_of)"
  check "run-host says it applies the unit's limits" grep -q "runs as Ternwatch-nft.service would: setpriv" "$scratch/run-host.out"
  kill -INT "$daemon"
  check "after SIGINT to the confined Ternwatch, run-host ends" wait_for 100 ended
else
  fail "firewall: nftables: run-host starts the daemon"
fi

# TW_IPV6=1 writes ipv6: true and whitelists the host's IPv6 addresses as
# well; a later run warns about an IPv6 address that is not whitelisted.
ip -n "$TW_NS_DEF" addr add 2001:db8:1::10/64 dev "$TW_VETH_DEF" nodad
rm -f "$config"
runs_n() { [[ $(grep -c "Running\.\.\. Press Ctrl+C to stop" "$log") == "$1" ]]; }
stop_runhost() {
  local d
  d=$(ps -o pid=,comm= --ppid "$runhost" | awk '$2 == "Ternwatch" { print $1 }')
  [[ -n $d ]] && kill -INT "$d"
  wait_for 100 ended
}
tw_spawn runhost "$TW_NS_DEF" "$repo" "$scratch/run-host.out" "$scratch/run-host.err" \
  env TW_BUILD_DIR="$build" TW_IPV6=1 bash "$repo/scripts/run-host"
check "TW_IPV6=1: the daemon starts" wait_for 100 runs_n 3
check "TW_IPV6=1: config.yaml has ipv6 on and whitelists the host's IPv6 addresses" \
  eval 'grep -qx "ipv6: true" "$config" && grep -qx "  - \"2001:db8:1::10\"" "$config" &&
        grep -qx "  - \"::1\"" "$config" && grep -qx "  - $host" "$config" &&
        grep -q "^# run-host: every IPv4 and IPv6 address of this host" "$config"'
check "TW_IPV6=1: no address is left out" eval '! grep -q "warning" "$scratch/run-host.err"'
stop_runhost
ip -n "$TW_NS_DEF" addr add 2001:db8:2::10/64 dev "$TW_VETH_DEF" nodad
tw_spawn runhost "$TW_NS_DEF" "$repo" "$scratch/run-host.out" "$scratch/run-host.err" \
  env TW_BUILD_DIR="$build" bash "$repo/scripts/run-host"
check "ipv6 on: the daemon starts again with the file as it is" wait_for 100 runs_n 4
check "ipv6 on: an IPv6 address of the host that is not whitelisted is named in a warning, and only that one" \
  eval 'grep -q "address 2001:db8:2::10 is not in whitelistedIPs" "$scratch/run-host.err" &&
        [[ $(grep -c warning "$scratch/run-host.err") == 1 ]]'
stop_runhost

if ((TW_FAILED > 0)); then
  for f in "$scratch/run-host.out" "$scratch/run-host.err" "$log"; do
    echo "--- $f"
    sed 's/^/      | /' "$f" 2>/dev/null | tail -n 30
  done
fi
tw_finish
