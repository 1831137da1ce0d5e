#!/usr/bin/env bash
# Live capture test: a veth pair between two namespaces made here, the
# capture test binary inside the defender's, real SYNs (hping3) from the other.
set -euo pipefail

bin="${TW_BIN_DIR:?}/capture_live_test"
source "$(dirname "$0")/../../scripts/lib/check.sh"
tw_require_root
tw_require_tools hping3

# shellcheck source=../../scripts/lib/netns.sh
source "${TW_SOURCE_DIR:?}/scripts/lib/netns.sh"
trap tw_world_down EXIT
tw_world_up "c$$"

TW_LIVE_DEVICE="$TW_VETH_DEF" TW_LIVE_PEER_NS="$TW_NS_ATT" TW_LIVE_PEER_DEVICE="$TW_VETH_ATT" TW_LIVE_TARGET="$TW_DEF_ADDR" \
  timeout 90 ip netns exec "$TW_NS_DEF" "$bin"
