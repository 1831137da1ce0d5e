#!/usr/bin/env bash
# SIGINT during a long unblock sweep: the daemon stops between two unblocks
# instead of running every due one first. Twenty addresses get blocked
# through a stand-in sudo whose undrop takes a second; once the first
# undrop is under way, SIGINT must end the daemon after at most one more.
# Runs as root, in two network namespaces of its own.
set -uo pipefail

source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"
tw_daemon_test tw-sweep

count() { grep -c -- "$1" "$scratch/record" 2>/dev/null || true; }
wait_count() { # wait_count <pattern> <n> <tenths of a second>
  local i
  for ((i = 0; i < $3; i++)); do
    [ "$(count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

tw_world_up "sw$$" || exit 1
kAddresses=20
for ((i = 10; i < 10 + kAddresses; i++)); do tw_world_add_attacker_addr "198.51.100.$i"; done

mkdir -p "$scratch/bin"
ln -s "$TW_BIN_DIR/tw_fake_sudo" "$scratch/bin/sudo"
export FAKE_SUDO_RECORD=$scratch/record FAKE_SUDO_SLEEP_ON=-D FAKE_SUDO_SLEEP_MS=1000
tw_daemon_config -1s 0
tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" \
  env PATH="$scratch/bin:$PATH" "$bin"
for ((i = 0; i < 100; i++)); do
  grep -qF "Running... Press Ctrl+C to stop" "$scratch/tw.log" 2>/dev/null && break
  sleep 0.1
done

# Addresses with a drop rule added, each counted once.
dropped() { grep -F $'\t-A\tINPUT\t' "$scratch/record" 2>/dev/null | grep -oE '198\.51\.100\.[0-9]+' | sort -u | wc -l; }
syn_from() { tw_in_att timeout 5 hping3 -q -S -c 1 -a "198.51.100.$1" -p 81 "$TW_DEF_ADDR" >/dev/null 2>&1; }

# The capture opens the device after the running line: the first address
# sends until its drop shows that the daemon sees the link (a hundred tries).
for ((i = 0; i < 100; i++)); do
  syn_from 10
  [ "$(dropped)" -ge 1 ] && break
  sleep 0.1
done
# One SYN from each other address to a closed port: each is over the limit at once.
for ((i = 11; i < 10 + kAddresses; i++)); do syn_from "$i"; done
wait_dropped() { # wait_dropped <n> <tenths of a second>
  local i
  for ((i = 0; i < $2; i++)); do
    [ "$(dropped)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
check "all addresses blocked" wait_dropped "$kAddresses" 100
check "the sweep starts its first undrop" wait_count $'-D\tINPUT' 1 100

before=$(count $'-D\tINPUT')
start=$(date +%s%N)
kill -INT "$daemon_pid"
ended=0
# Within 10 s: the rest of the sweep alone would take 19 s.
for ((i = 0; i < 1000; i++)); do
  kill -0 "$daemon_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.01
done
took_ms=$((($(date +%s%N) - start) / 1000000))
wait "$daemon_pid" 2>/dev/null
status=$?
after=$(count $'-D\tINPUT')
echo "SIGINT to exit: $took_ms ms; undrops started before/after: $before/$after of $kAddresses"
check "the daemon ends after SIGINT" test "$ended" -eq 1
check "exit status 0" test "$status" -eq 0
check "at most one more undrop starts after SIGINT" test "$after" -le $((before + 1))
check "Stopping... is logged" grep -qF "Stopping..." "$scratch/tw.log"

tw_finish
