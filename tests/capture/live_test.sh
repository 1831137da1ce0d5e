#!/usr/bin/env bash
# Live capture test: a veth pair between two namespaces made here, the
# capture test binary inside the defender's, real SYNs (hping3) from the other.
set -euo pipefail

bin="${TW_BIN_DIR:?}/capture_live_test"
[[ $(id -u) == 0 ]] || { echo "live capture test needs root" >&2; exit 1; }
command -v hping3 >/dev/null || { echo "hping3 is not installed" >&2; exit 1; }

def="twcap-def-$$"
att="twcap-att-$$"
vdef="twc$$d"
vatt="twc$$a"

cleanup() {
  ip netns del "$def" 2>/dev/null || true
  ip netns del "$att" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$def"
ip netns add "$att"
ip link add "$vdef" type veth peer name "$vatt"
ip link set "$vdef" netns "$def"
ip link set "$vatt" netns "$att"
ip -n "$def" addr add 198.51.100.1/24 dev "$vdef"
ip -n "$att" addr add 198.51.100.2/24 dev "$vatt"
for ns in "$def" "$att"; do ip -n "$ns" link set lo up; done
ip -n "$def" link set "$vdef" up
ip -n "$att" link set "$vatt" up

TW_LIVE_DEVICE="$vdef" TW_LIVE_PEER_NS="$att" TW_LIVE_TARGET=198.51.100.1 \
  timeout 90 ip netns exec "$def" "$bin"
