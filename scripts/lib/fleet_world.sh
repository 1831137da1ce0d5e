# A fleet's test world in network namespaces, sourced by tests/e2e/fleet.sh
# and bench/fleet_live.sh: one bridge in a namespace of its own, a Redis
# namespace (REDIS_ADDR), a scanner namespace (ATT_ADDR, more addresses with
# fleet_world_add_attacker_addr) and HOSTS daemon namespaces (198.51.100.11
# up), all on 198.51.100.0/24. Nothing here touches the machine's own
# namespace. Needs root and scripts/lib/netns.sh (tw_spawn, tw_stop).
#
#   fleet_world_up TAG HOSTS   sets FW_NS_BR, FW_NS_R, FW_NS_A, FW_DEV_A,
#                              FW_NS_H[], FW_DEV_H[], FW_ADDR_H[]
#   fleet_world_down           stops what tw_spawn started, by PID, and
#                              removes every namespace made

FW_REDIS_ADDR=198.51.100.100
FW_ATT_ADDR=198.51.100.2
FW_NS_BR=
FW_NS_R=
FW_NS_A=
FW_DEV_A=
FW_NS_H=()
FW_DEV_H=()
FW_ADDR_H=()
FW_MADE_NS=()

# fleet_world_join NS DEV ADDR: NS gets DEV with ADDR/24, its peer on the bridge.
fleet_world_join() {
  ip -n "$1" link set lo up &&
    ip -n "$1" link add "$2" type veth peer name "b$2" &&
    ip -n "$1" link set "b$2" netns "$FW_NS_BR" &&
    ip -n "$FW_NS_BR" link set "b$2" master br0 up &&
    ip -n "$1" addr add "$3/24" dev "$2" &&
    ip -n "$1" link set "$2" up
}

fleet_world_up() {
  local tag=$1 hosts=$2 ns i
  tw_capture_user || return 1
  FW_NS_BR=tw-flbr-$tag FW_NS_R=tw-flr-$tag FW_NS_A=tw-fla-$tag FW_DEV_A=tfa$tag
  FW_NS_H=() FW_DEV_H=() FW_ADDR_H=()
  for ((i = 0; i < hosts; i++)); do
    FW_NS_H+=("tw-fl$i-$tag")
    FW_DEV_H+=("tf$i$tag")
    FW_ADDR_H+=("198.51.100.$((11 + i))")
  done
  (( ${#FW_DEV_H[hosts - 1]} + 1 <= 15 )) || { echo "fleet world: tag '$tag' too long" >&2; return 1; }
  for ns in "$FW_NS_BR" "$FW_NS_R" "$FW_NS_A" "${FW_NS_H[@]}"; do
    ip netns add "$ns" || return 1
    FW_MADE_NS+=("$ns")
  done
  ip -n "$FW_NS_BR" link add br0 type bridge && ip -n "$FW_NS_BR" link set br0 up || return 1
  fleet_world_join "$FW_NS_R" "tfr$tag" "$FW_REDIS_ADDR" || return 1
  fleet_world_join "$FW_NS_A" "$FW_DEV_A" "$FW_ATT_ADDR" || return 1
  for ((i = 0; i < hosts; i++)); do
    fleet_world_join "${FW_NS_H[i]}" "${FW_DEV_H[i]}" "${FW_ADDR_H[i]}" || return 1
    # Forged sources (240.0.0.0/4) must reach the capture and the stack.
    ip netns exec "${FW_NS_H[i]}" sysctl -qw net.ipv4.conf.all.rp_filter=0 \
      "net.ipv4.conf.${FW_DEV_H[i]}.rp_filter=0" >/dev/null || true
  done
  # Until the bridge forwards, nothing gets through.
  for i in $(seq 1 100); do
    ip netns exec "$FW_NS_A" timeout 3 hping3 -q -1 -c 1 "$FW_REDIS_ADDR" >/dev/null 2>&1 &&
      ip netns exec "$FW_NS_A" timeout 3 hping3 -q -1 -c 1 "${FW_ADDR_H[hosts - 1]}" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

fleet_world_add_attacker_addr() { ip -n "$FW_NS_A" addr add "$1/32" dev "$FW_DEV_A"; }

fleet_world_down() {
  local pid ns
  for pid in "${TW_SPAWNED_PIDS[@]}"; do
    tw_stop "$pid"
    wait "$pid" 2>/dev/null || true
  done
  TW_SPAWNED_PIDS=()
  for ns in "${FW_MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  FW_MADE_NS=()
  return 0
}
