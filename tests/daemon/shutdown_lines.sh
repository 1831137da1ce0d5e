#!/usr/bin/env bash
# SIGINT while the capture thread is inside a block step: the step's lines
# still reach the log, whole, after "Stopping...", and the daemon exits 0.
# A block step that never ends holds the shutdown up only for a bounded
# time. The drop command goes through a stand-in sudo that sleeps.
# Runs as root, in two network namespaces of its own.
set -uo pipefail

source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"
tw_daemon_test tw-shutdown
tw_on_fail() { sed 's/^/      log: /' "$scratch/tw.log" 2>/dev/null | tail -n 20; }

tw_world_up "sd$$" || exit 1
tw_world_add_attacker_addr 198.51.100.10
mkdir -p "$scratch/bin"
ln -s "$TW_BIN_DIR/tw_fake_sudo" "$scratch/bin/sudo"

# run_case <drop sleep in ms>: blocks 198.51.100.10 and sends SIGINT once the
# drop command is under way; sets status and took_ms.
run_case() {
  rm -f "$scratch/record" "$scratch/tw.log"
  tw_daemon_config 10m 0
  local i
  tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" \
    env PATH="$scratch/bin:$PATH" FAKE_SUDO_RECORD="$scratch/record" FAKE_SUDO_SLEEP_ON=INPUT \
    FAKE_SUDO_SLEEP_MS="$1" "$bin"
  for ((i = 0; i < 100; i++)); do
    grep -qF "  Max scan attempts before blocking:" "$scratch/tw.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5  # the capture opens the device right after its configuration block
  for ((i = 0; i < 50; i++)); do
    tw_in_att timeout 5 hping3 -q -S -c 1 -a 198.51.100.10 -p 81 "$TW_DEF_ADDR" >/dev/null 2>&1
    grep -q -- $'-A\tINPUT' "$scratch/record" 2>/dev/null && break
  done
  local start
  start=$(date +%s%N)
  kill -INT "$daemon_pid"
  for ((i = 0; i < 1500; i++)); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.01
  done
  took_ms=$((($(date +%s%N) - start) / 1000000))
  wait "$daemon_pid" 2>/dev/null
  status=$?
}

# Lines that are not one whole log line of this run: "[start time] text".
torn_lines() { grep -cvE '^\[[^]]+\] [^[]' "$scratch/tw.log"; }

run_case 1000
echo "block step under way at SIGINT: exit after $took_ms ms"
check "the drop command ran" grep -q -- $'-A\tINPUT' "$scratch/record"
check "Stopping... is logged" grep -qF "Stopping..." "$scratch/tw.log"
check "the block step's last line is logged" grep -qF "IP 198.51.100.10 will be unblocked at" "$scratch/tw.log"
check "no torn line" test "$(torn_lines)" -eq 0
check_eq "exit status" 0 "$status"

# A step that does not end in time: the daemon still ends, in bounded time.
run_case 8000
echo "block step that outlasts the shutdown: exit after $took_ms ms"
check "the drop command ran" grep -q -- $'-A\tINPUT' "$scratch/record"
check "the daemon ended within 5 s" test "$took_ms" -lt 5000
check "Stopping... is logged" grep -qF "Stopping..." "$scratch/tw.log"
check "no torn line" test "$(torn_lines)" -eq 0
check_eq "exit status" 0 "$status"

tw_finish
