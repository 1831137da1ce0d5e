#!/usr/bin/env bash
# The fleet through a Redis failover: a primary, one replica and three
# sentinels (down-after-milliseconds 1000), each in a namespace of its own on
# one bridge, and three Ternwatch daemons that find the primary through the
# sentinels. Host 1 detects forged sources at about 20 a second before,
# during and after the primary is killed; every one of them must end up in
# the drop sets of hosts 2 and 3. The hosts must follow the new primary
# within the failover time plus 2 s, and the old primary's return as a
# replica must change nothing. Then: sentinels that lie (one names a
# replica, one an address where nothing answers) are named in a line and
# passed over; with every sentinel down and the primary gone the hosts say
# so, retry with backoff, and go on blocking alone.
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
tools=$here/fleet_failover_tools.py

tw_require_tools ip nft sudo hping3 redis-server redis-sentinel redis-cli python3 timeout
[[ -x $bin/Ternwatch ]] || { fail "$bin/Ternwatch is built"; tw_finish; }

# shellcheck source=../../scripts/lib/fleet_world.sh
source "$src/scripts/lib/fleet_world.sh"
# shellcheck source=../../scripts/lib/fleet_checks.sh
source "$src/scripts/lib/fleet_checks.sh"

PRIMARY=$FW_REDIS_ADDR  # 198.51.100.100
REPLICA=$FW_REPLICA_ADDR
SENT=(198.51.100.102 198.51.100.103 198.51.100.104)  # as fleet_world_sentinels makes them
FAKE=198.51.100.105     # the lying sentinels and the connection counter
NOWHERE=198.51.100.120  # nothing answers there
MASTER=$FW_SENTINEL_MASTER
RATE=20                 # sources a second on host 1
SECONDS_SENT=16
ATTEMPTS=3              # SYNs per source; maxScanAttempts is one less
LOCAL=198.51.100.30     # blocked by host 1 while every sentinel is down
AFTER=198.51.100.31     # blocked by host 2 after the old primary came back
PROBE=(198.51.100.41 198.51.100.42 198.51.100.43)
SPREAD=10

fleet_checks_scratch tw-failover


# --- World --------------------------------------------------------------------

tag=$$
fleet_world_up "$tag" 3 || { fail "namespaces and bridge set up"; tw_finish; }
for a in $LOCAL $AFTER "${PROBE[@]}"; do
  fleet_world_add_attacker_addr "$a" || { fail "scanner addresses"; tw_finish; }
done
# The lying sentinels and the connection counter, on the bridge too.
NS_F=tw-flf-$tag
ip netns add "$NS_F" && FW_MADE_NS+=("$NS_F") && fleet_world_join "$NS_F" "tff$tag" "$FAKE" ||
  { fail "a namespace for the fakes"; tw_finish; }
NS_R=$FW_NS_R NS_A=$FW_NS_A
NS_H=("${FW_NS_H[@]}") DEV_H=("${FW_DEV_H[@]}") ADDR_H=("${FW_ADDR_H[@]}")
in_att() { ip netns exec "$NS_A" "$@"; }

# drop_set H: the addresses in host H's drop set, one a line, sorted.
drop_set() {
  ip netns exec "${NS_H[$1]}" nft list set ip ternwatch dropped 2>/dev/null |
    grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | sort -u
}
dropped() { drop_set "$1" | grep -qxF "$2"; }
everywhere() { dropped 0 "$1" && dropped 1 "$1" && dropped 2 "$1"; }
# missing H: how many of the sources sent are not in host H's drop set.
missing() { comm -23 <(sort -u "$scratch/sent") <(drop_set "$1") | wc -l; }

# --- Redis, the sentinels and the daemons --------------------------------------

# redis_up NS ADDR [ARGS...]: a server at ADDR:6379 in NS.
redis_up() {
  local ns=$1 addr=$2 d=$scratch/redis-$2
  shift 2
  mkdir -p "$d"
  tw_spawn spawned "$ns" "$d" "$d/out" "$d/err" \
    redis-server --bind "$addr" --port 6379 --save "" --appendonly no --protected-mode no \
    --daemonize no --dir "$d" "$@"
  tw_wait_for 10 eval 'ip netns exec "$ns" redis-cli -h "$addr" ping >/dev/null 2>&1'
}

redis_up "$NS_R" "$PRIMARY" || { fail "the primary starts"; tw_finish; }
primary_pid=$spawned
check "a replica and three sentinels that know it and each other" fleet_world_sentinels "$scratch"
NS_S=("${FW_NS_S[@]}") NS_Q=$FW_NS_Q sentinel_pids=("${FW_SENTINEL_PIDS[@]}")

sentinel_list() {
  local i
  for i in "$@"; do printf '    - "%s"\n' "$i"; done
}
# config H SENTINEL...: host H's configuration with those sentinels.
config() {
  local h=$1 d=$scratch/h$(($1 + 1))
  shift
  mkdir -p "$d"
  cat >"$d/config.yaml" <<EOF
blockDuration: 300s
maxScanAttempts: $((ATTEMPTS - 1))
maxActiveBlocks: 5000
device: "${DEV_H[h]}"
firewall: nftables
controlSocket: $d/control.sock
# A host's own connection attempts are captured too: through sentinels each
# attempt opens up to four.
whitelistedIPs: ["${ADDR_H[h]}"]
logging:
  filePath: $d/tw.log
fleet:
  sentinels:
$(sentinel_list "$@")
  master: $MASTER
  name: h$((h + 1))
EOF
}
start_host() {
  local d=$scratch/h$(($1 + 1))
  tw_spawn "tw_pid$1" "${NS_H[$1]}" "$d" "$d/stdout" "$d/stderr" "$bin/Ternwatch"
}
sentinels_hp=("${SENT[0]}:26379" "${SENT[1]}:26379" "${SENT[2]}:26379")
for h in 0 1 2; do
  config "$h" "${sentinels_hp[@]}"
  start_host "$h"
done

connected_re() { printf '^Connected to redis at %s:6379 as fleet host h[123]$' "$(re_ip "$1")"; }
ok=1
for h in 0 1 2; do
  tw_wait_for 10 logged "$(log_of $h)" "^Running\.\.\. Press Ctrl\+C to stop$" && ready "$h" &&
    tw_wait_for 10 logged "$(log_of $h)" "$(connected_re "$PRIMARY")" || ok=0
done
if ((ok)); then
  pass "three hosts run and connect to the primary the sentinels name"
else
  fail "three hosts run and connect to the primary the sentinels name"
  for h in 0 1 2; do tail -n 5 "$(log_of $h)" "$scratch/h$((h + 1))/stderr" 2>/dev/null | sed 's/^/      | /'; done
  tw_finish
fi

echo "-- the primary killed while host 1 blocks $RATE sources a second"
: >"$scratch/sent"
in_att timeout $((SECONDS_SENT + 10)) python3 "$tools" send "${ADDR_H[0]}" "$RATE" "$SECONDS_SENT" "$ATTEMPTS" \
  "$scratch/sent" &
sender=$!
sleep 4
before=$(wc -l <"$scratch/sent")
t_kill=$(now)
tw_stop "$primary_pid" KILL
wait "$primary_pid" 2>/dev/null || true
switched() { [[ $(fleet_world_primary_of 0) == "$REPLICA" ]]; }
if tw_wait_for 30 switched; then
  t_switch=$(now)
  pass "the sentinels elect the replica ($(sub "$t_switch" "$t_kill") s after the kill)"
else
  fail "the sentinels elect the replica"
  t_switch=$(now)
fi
moved_re="^fleet: redis primary for $MASTER moved from $(re_ip "$PRIMARY"):6379 to $(re_ip "$REPLICA"):6379$"
late=
for h in 0 1 2; do
  if tw_wait_for 15 logged "$(log_of $h)" "$moved_re"; then
    lag=$(sub "$(now)" "$t_switch")
    ge "$lag" 2.2 && late+=" h$((h + 1)):${lag}s"
    note "host $((h + 1)) follows ${lag} s after the sentinels switched"
  else
    late+=" h$((h + 1)):never"
  fi
done
check_eq "every host follows the new primary within 2 s of the switch" "" "$late"
lines=$(for h in 0 1 2; do count_messages "$(log_of $h)" "^fleet: redis primary for"; done | tr '\n' ' ')
check_eq "one \"moved\" line per host" "1 1 1 " "$lines"
ok=1
for h in 0 1 2; do tw_wait_for 5 logged "$(log_of $h)" "$(connected_re "$REPLICA")" || ok=0; done
check "each host connects to the new primary" test "$ok" = 1
wait "$sender"
sent=$(wc -l <"$scratch/sent")
note "$sent sources sent, $before before the kill"
check "host 1 blocked all $sent sources" tw_wait_for "$SPREAD" eval '[[ $(missing 0) == 0 ]]'
all_spread() { [[ $(missing 1) == 0 && $(missing 2) == 0 ]]; }
if tw_wait_for "$SPREAD" all_spread; then
  pass "every source blocked on host 1 reached hosts 2 and 3"
else
  fail "every source blocked on host 1 reached hosts 2 and 3 (missing: $(missing 1) on host 2, $(missing 2) on host 3)"
fi

echo "-- the old primary back, as a replica"
redis_up "$NS_R" "$PRIMARY" || fail "the old primary starts again"
demoted() { ip netns exec "$NS_R" redis-cli -h "$PRIMARY" ROLE 2>/dev/null | head -n 1 | grep -qx slave; }
check "the sentinels make the old primary a replica" tw_wait_for 30 demoted
in_att timeout 5 hping3 -q -S -a "$AFTER" -p ++5000 -i u20000 -c "$ATTEMPTS" "${ADDR_H[1]}" >/dev/null 2>&1
check "a block on host 2 reaches every host" tw_wait_for "$SPREAD" everywhere "$AFTER"
lines=$(for h in 0 1 2; do count_messages "$(log_of $h)" "^(fleet: redis primary|Cannot reach redis|Connected to redis)"; done |
  tr '\n' ' ')
check_eq "... and nothing else changed (one outage, one move, two joins per host)" "4 4 4 " "$lines"

echo "-- sentinels that lie"
tw_spawn liar1 "$NS_F" "$scratch" "$scratch/liar1.out" "$scratch/liar1.err" \
  python3 "$tools" sentinel "$FAKE" 26379 "$PRIMARY" 6379 60
tw_spawn liar2 "$NS_F" "$scratch" "$scratch/liar2.out" "$scratch/liar2.err" \
  python3 "$tools" sentinel "$FAKE" 26380 "$NOWHERE" 6379 60
tw_wait_for 5 eval 'ip netns exec "$NS_F" redis-cli -h "$FAKE" -p 26380 ping >/dev/null 2>&1'
kill -INT "$tw_pid2"
wait "$tw_pid2"
mv "$(log_of 2)" "$scratch/h3/tw.log.1"
config 2 "$FAKE:26379" "$FAKE:26380" "${sentinels_hp[@]}"
start_host 2
replica_re="^fleet: sentinel $(re_ip "$FAKE"):26379 names $(re_ip "$PRIMARY"):6379: $(re_ip "$PRIMARY"):6379 answers as a replica; using $(re_ip "$REPLICA"):6379 from sentinel $(re_ip "${SENT[0]}"):26379$"
nowhere_re="^fleet: sentinel $(re_ip "$FAKE"):26380 names $(re_ip "$NOWHERE"):6379: .+; using $(re_ip "$REPLICA"):6379 from sentinel $(re_ip "${SENT[0]}"):26379$"
check "host 3 restarted with two lying sentinels first connects to the primary" \
  tw_wait_for 15 logged "$(log_of 2)" "$(connected_re "$REPLICA")"
check "... and names the sentinel that named a replica" logged "$(log_of 2)" "$replica_re"
check "... and the one that named an address where nothing answers" logged "$(log_of 2)" "$nowhere_re"
check "... and reads the table: it has host 1's blocks" tw_wait_for "$SPREAD" eval '[[ $(missing 2) == 0 ]]'
tw_stop "$liar1"
tw_stop "$liar2"

echo "-- every sentinel down, then the primary"
for i in 0 1 2; do tw_stop "${sentinel_pids[i]}" KILL; done
tw_spawn counter "$NS_F" "$scratch" "$scratch/counter.out" "$scratch/counter.err" \
  python3 "$tools" sentinel "$FAKE" 26379 "$NOWHERE" 6379 30
tw_stop "$spawned" KILL  # the old primary, now a replica: nobody's business
ip netns exec "$NS_Q" redis-cli -h "$REPLICA" SHUTDOWN NOSAVE >/dev/null 2>&1
silent_re="^fleet: no sentinel for $MASTER answers \(sentinel .+\); retrying$"
reach_re="^Cannot reach redis at $(re_ip "$REPLICA"):6379: .+; retrying$"
ok=1
for h in 0 1; do
  tw_wait_for 10 logged "$(log_of $h)" "$reach_re" && tw_wait_for 10 logged "$(log_of $h)" "$silent_re" || ok=0
done
check "hosts 1 and 2 say the primary is gone and no sentinel answers" test "$ok" = 1
n0=$(count_messages "$(log_of 0)" "^fleet: no sentinel")
c0=$(wc -l <"$scratch/counter.out")
sleep 6
c1=$(wc -l <"$scratch/counter.out")
# Host 3 asks the counter (its first sentinel, closing every connection) on
# each attempt: backoff from 100 ms doubling to 5 s makes that a handful in 6 s.
check "host 3 retries with backoff ($((c1 - c0)) attempts in 6 s)" test $((c1 - c0)) -le 10
check_eq "one \"no sentinel\" line for the whole outage" "$n0" "$(count_messages "$(log_of 0)" "^fleet: no sentinel")"
in_att timeout 5 hping3 -q -S -a "$LOCAL" -p ++6000 -i u20000 -c "$ATTEMPTS" "${ADDR_H[0]}" >/dev/null 2>&1
check "host 1 goes on blocking alone" tw_wait_for "$SPREAD" dropped 0 "$LOCAL"

echo "-- shutdown"
ok=1
tw_pids=("$tw_pid0" "$tw_pid1" "$tw_pid2")
for h in 0 1 2; do
  kill -INT "${tw_pids[h]}"
  wait "${tw_pids[h]}"
  st=$?
  [[ $st == 0 && $(messages "$(log_of $h)" | tail -n 1) == "Stopping..." ]] || { ok=0; note "host $((h + 1)): status $st"; }
done
check "SIGINT stops every host with status 0 and \"Stopping...\" last" test "$ok" = 1

tw_finish
