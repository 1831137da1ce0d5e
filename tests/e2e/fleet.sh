#!/usr/bin/env bash
# The fleet end to end: three Ternwatch daemons, a redis-server and a
# scanner, each in a network namespace of this test's own, all joined by one
# bridge (in a namespace of its own too). Each daemon blocks with the
# nftables sets inside its namespace. Checks: the daemons start while Redis
# is out of reach and block alone; they connect once it is up and publish
# what they blocked meanwhile; an nmap scan of host 1 shows up as a drop on
# hosts 2 and 3; one SYN to each host from one source with maxHosts 2
# blocks it on all three; a host's whitelist holds against the fleet;
# forged messages are refused and counted; a forged unblock lifts only the
# copies applied for the fleet; a host cut off from Redis by a
# drop rule in its namespace goes on alone and catches up; Redis killed and
# started empty gets the active blocks back.
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
# shellcheck source=../../scripts/lib/nft_elements.sh
source "$src/scripts/lib/nft_elements.sh"

tw_require_tools ip nft sudo nmap hping3 redis-server redis-cli timeout python3
[[ -x $bin/Ternwatch ]] || { fail "$bin/Ternwatch is built"; tw_finish; }

# shellcheck source=../../scripts/lib/fleet_world.sh
source "$src/scripts/lib/fleet_world.sh"
# shellcheck source=../../scripts/lib/fleet_checks.sh
source "$src/scripts/lib/fleet_checks.sh"

REDIS=$FW_REDIS_ADDR
ATT=$FW_ATT_ADDR       # nmap -sS at host 1
LOCAL=198.51.100.30    # blocked by host 2 while Redis is down
SWEEP=198.51.100.31    # one SYN to each host
WHITE=198.51.100.32    # whitelisted on host 3 only
PART1=198.51.100.33    # blocked by host 1 while host 3 is cut off
PART3=198.51.100.34    # blocked by host 3 while it is cut off
AFTER=198.51.100.35    # blocked by host 2 after Redis came back empty
FORGED=198.51.100.36   # detected by host 1, then a forged unblock
OPER=198.51.100.37     # blocked by host 2's operator, then a forged unblock
PROBE=(198.51.100.41 198.51.100.42 198.51.100.43)
MAX_ATTEMPTS=4
# A shared block must reach the other hosts within this; generous, as CI may
# run this on two cores (the bench measures the real figure).
SPREAD=5

fleet_checks_scratch tw-fleet


# --- World --------------------------------------------------------------------

fleet_world_up "$$" 3 || { fail "namespaces and bridge set up"; tw_finish; }
for a in $LOCAL $SWEEP $WHITE $PART1 $PART3 $AFTER $FORGED "${PROBE[@]}"; do
  fleet_world_add_attacker_addr "$a" || { fail "scanner addresses"; tw_finish; }
done
fleet_checks_names

# dropped H IP: host H's drop set holds IP.
dropped() {
  ip netns exec "${NS_H[$1]}" nft list set ip ternwatch dropped 2>/dev/null |
    grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | grep -qxF "$2"
}
everywhere() { dropped 0 "$1" && dropped 1 "$1" && dropped 2 "$1"; }

# --- Redis and the daemons ----------------------------------------------------

rcli() { ip netns exec "$NS_R" redis-cli -h "$REDIS" "$@"; }

for i in 0 1 2; do
  d=$scratch/h$((i + 1))
  mkdir -p "$d"
  white=
  ((i == 2)) && white="  - \"$WHITE\""
  cat >"$d/config.yaml" <<EOF
blockDuration: 60s
maxScanAttempts: $MAX_ATTEMPTS
device: "${DEV_H[i]}"
firewall: nftables
controlSocket: $d/control.sock
whitelistedIPs:
  - "198.51.100.99"
$white
logging:
  filePath: $d/tw.log
fleet:
  redis: "$REDIS:6379"
  name: h$((i + 1))
  maxHosts: 2
EOF
  tw_spawn "tw_pid$i" "${NS_H[i]}" "$d" "$d/stdout" "$d/stderr" "$bin/Ternwatch"
done
tw_pids=("$tw_pid0" "$tw_pid1" "$tw_pid2")

# syns FROM TO COUNT: COUNT SYNs to successive ports.
syns() { in_att timeout 10 hping3 -q -S -a "$1" -p ++2000 -i u20000 -c "$3" "$2" >/dev/null 2>&1; }

echo "-- Redis out of reach at start"
started=1
for h in 0 1 2; do
  tw_wait_for 10 logged "$(log_of $h)" "^Running\.\.\. Press Ctrl\+C to stop$" && ready "$h" || started=0
done
if ((started)); then
  pass "three daemons run and capture while Redis is down"
else
  fail "three daemons run and capture while Redis is down"
  for h in 0 1 2; do tail -n 5 "$(log_of $h)" "$scratch/h$((h + 1))/stderr" 2>/dev/null | sed 's/^/      | /'; done
  tw_finish
fi
reach_re="^Cannot reach redis at $(re_ip "$REDIS"):6379: .+; retrying$"
ok=1
for h in 0 1 2; do tw_wait_for 5 logged "$(log_of $h)" "$reach_re" || ok=0; done
check "each host says that it cannot reach Redis" test "$ok" = 1
syns "$LOCAL" "${ADDR_H[1]}" $((MAX_ATTEMPTS + 1))
check "host 2 blocks $LOCAL alone while Redis is down" tw_wait_for "$SPREAD" dropped 1 "$LOCAL"
# Several attempts have failed by now (the backoff starts at 100 ms).
sleep 1
lines=$(for h in 0 1 2; do count_messages "$(log_of $h)" "^Cannot reach redis"; done | tr '\n' ' ')
check_eq "one \"cannot reach\" line per host for the whole outage" "1 1 1 " "$lines"

echo "-- Redis comes up"
start_redis || { fail "redis-server starts on $REDIS:6379"; tw_finish; }
connected_re="^Connected to redis at $(re_ip "$REDIS"):6379 as fleet host h[123]$"
ok=1
for h in 0 1 2; do tw_wait_for 10 logged "$(log_of $h)" "$connected_re" || ok=0; done
check "each host logs that it connected" test "$ok" = 1
check "the block made while Redis was down reaches hosts 1 and 3" \
  tw_wait_for "$SPREAD" eval 'dropped 0 "$LOCAL" && dropped 2 "$LOCAL"'

echo "-- sharing"
in_att timeout 40 nmap -n -Pn -sS -T4 --max-retries 1 --host-timeout 20s -p 1-25 "${ADDR_H[0]}" \
  >"$scratch/nmap.out" 2>&1
check "nmap scans host 1: host 1 drops $ATT" tw_wait_for "$SPREAD" dropped 0 "$ATT"
check "... and the drop appears on hosts 2 and 3" tw_wait_for "$SPREAD" everywhere "$ATT"
origin_re="^Fleet host h1 blocked IP $(re_ip "$ATT"); applying it here for (59|60) s$"
if logged "$(log_of 1)" "$origin_re" && logged "$(log_of 2)" "$origin_re" &&
   logged "$(log_of 1)" "^Blocking IP: $(re_ip "$ATT")$"; then
  pass "hosts 2 and 3 name the origin and write their own block lines"
else
  fail "hosts 2 and 3 name the origin and write their own block lines"
  grep -h "$ATT" "$(log_of 1)" | head -n 5 | sed 's/^/      | /'
fi

echo "-- fleet-wide counting"
for h in 0 1 2; do in_att timeout 5 hping3 -q -S -a "$SWEEP" -p 443 -c 1 "${ADDR_H[h]}" >/dev/null 2>&1; done
check "one SYN to each host with maxHosts 2 blocks $SWEEP on all three" tw_wait_for "$SPREAD" everywhere "$SWEEP"
seen_re="^IP $(re_ip "$SWEEP") was seen by 3 hosts of the fleet \(more than 2\), blocking it on every host$"
n=0
for h in 0 1 2; do n=$((n + $(count_messages "$(log_of $h)" "$seen_re"))); done
check "the crossing is logged with the count of hosts" test "$n" -ge 1

echo "-- whitelist"
syns "$WHITE" "${ADDR_H[0]}" $((MAX_ATTEMPTS + 1))
check "host 1 blocks $WHITE, host 2 follows" tw_wait_for "$SPREAD" eval 'dropped 0 "$WHITE" && dropped 1 "$WHITE"'
check "host 3, which whitelists it, counts the refusal in its tick line" \
  tw_wait_for 12 logged "$(log_of 2)" "^Fleet blocks of whitelisted addresses refused since the last tick: 1$"
dropped 2 "$WHITE"
check "host 3 never drops its whitelisted $WHITE" test $? -ne 0

echo "-- forged messages"
end=$(($(date +%s%3N) + 30000))
rcli PUBLISH ternwatch:events "v1 block 010.0.0.1 $end x" >/dev/null
rcli PUBLISH ternwatch:events "v1 block 10.0.0.2 $(($(date +%s%3N) + 86400000)) x" >/dev/null
rcli PUBLISH ternwatch:events "v1 block 10.0.0.3 $end x cmd" >/dev/null
refused_re="^Fleet messages refused since the last tick: 3 \(address 1, too far ahead 1, extra field 1\)$"
all_refused() { logged "$(log_of 0)" "$refused_re" && logged "$(log_of 1)" "$refused_re" && logged "$(log_of 2)" "$refused_re"; }
check "forged messages are refused and counted on every host" tw_wait_for 12 all_refused
bad=0
for h in 0 1 2; do for a in 10.0.0.1 10.0.0.2 10.0.0.3; do dropped $h $a && bad=1; done; done
check "no forged message became a block" test "$bad" = 0

echo "-- a shared block's element lasts what is left of it"
# A member's block that ends in 30 s: each host's drop element times out
# with it (plus the 5 s tick and the 10 s margin), not with blockDuration.
SHORT=198.51.100.38
rcli PUBLISH ternwatch:events "v1 block $SHORT $(($(date +%s%3N) + 30000)) h9" >/dev/null
check "the shared block reaches every host" tw_wait_for "$SPREAD" everywhere "$SHORT"
ok=1
for h in 0 1 2; do
  got=$(tw_drop_timeout "${NS_H[h]}" "$SHORT")
  tw_near 45 "$got" 1 || { ok=0; note "host $((h + 1)): element timeout $got"; }
done
check "each host's element of the 30 s shared block times out after 45 s (read from the kernel)" test "$ok" = 1

echo "-- forged unblocks"
syns "$FORGED" "${ADDR_H[0]}" $((MAX_ATTEMPTS + 1))
check "host 1 blocks $FORGED, hosts 2 and 3 follow" tw_wait_for "$SPREAD" everywhere "$FORGED"
"$bin/Ternwatch" --socket "$scratch/h2/control.sock" --block "$OPER" >"$scratch/block.out" 2>&1
check "host 2's operator blocks $OPER, hosts 1 and 3 follow" tw_wait_for "$SPREAD" everywhere "$OPER"
rcli PUBLISH ternwatch:events "v1 unblock $FORGED evil" >/dev/null
rcli PUBLISH ternwatch:events "v1 unblock $OPER evil" >/dev/null
# A block after them: once it is everywhere, every host has read both.
rcli PUBLISH ternwatch:events "v1 block 10.0.0.9 $(($(date +%s%3N) + 30000)) evil" >/dev/null
check "every host has read the forged unblocks" tw_wait_for "$SPREAD" everywhere 10.0.0.9
lifted=1
for h in 1 2; do dropped $h "$FORGED" && lifted=0; done
for h in 0 2; do dropped $h "$OPER" && lifted=0; done
check "a forged unblock lifts the copies applied for the fleet" test "$lifted" = 1
kept=0
dropped 0 "$FORGED" && dropped 1 "$OPER" && kept=1
check "... and leaves host 1's detected block and host 2's operator block in place" test "$kept" = 1

echo "-- partition of host 3"
ip netns exec "${NS_H[2]}" nft -f - <<EOF
table inet twpart {
  chain in { type filter hook input priority -10; ip saddr $REDIS drop; }
  chain out { type filter hook output priority -10; ip daddr $REDIS drop; }
}
EOF
cut_off() { [[ $(count_messages "$(log_of 2)" "^Cannot reach redis") == 2 ]]; }
check "host 3 notices it is cut off (one more \"cannot reach\" line)" tw_wait_for 10 cut_off
syns "$PART1" "${ADDR_H[0]}" $((MAX_ATTEMPTS + 1))
check "host 1's block reaches host 2 during the partition" tw_wait_for "$SPREAD" dropped 1 "$PART1"
syns "$PART3" "${ADDR_H[2]}" $((MAX_ATTEMPTS + 1))
check "host 3 goes on alone: it blocks $PART3 itself" tw_wait_for "$SPREAD" dropped 2 "$PART3"
dropped 2 "$PART1"
check "host 3 does not have $PART1 while cut off" test $? -ne 0
ip netns exec "${NS_H[2]}" nft delete table inet twpart
back() { [[ $(count_messages "$(log_of 2)" "^Connected to redis") == 2 ]]; }
check "host 3 reconnects once the drop is gone" tw_wait_for 15 back
check "... catches up with $PART1" tw_wait_for "$SPREAD" dropped 2 "$PART1"
check "... and hosts 1 and 2 get $PART3" tw_wait_for "$SPREAD" everywhere "$PART3"

echo "-- Redis killed and started empty"
tw_stop "$redis_pid" KILL
wait "$redis_pid" 2>/dev/null || true
start_redis || { fail "redis-server starts again"; tw_finish; }
republished() {
  local t a
  t=$(rcli HKEYS ternwatch:blocks)
  for a in $ATT $LOCAL $PART3 $PART1 $WHITE; do grep -qxF "$a" <<<"$t" || return 1; done
}
check "the hosts publish their active blocks again" tw_wait_for 15 republished
syns "$AFTER" "${ADDR_H[1]}" $((MAX_ATTEMPTS + 1))
check "a block after the restart reaches every host" tw_wait_for "$SPREAD" everywhere "$AFTER"

echo "-- shutdown"
check "SIGINT stops every host with status 0 and \"Stopping...\" last" stop_hosts 0 1 2

tw_finish
