#!/usr/bin/env bash
# The live capture's reader runs in a confined child of the daemon: its
# /proc status (not root, no capabilities, no_new_privs, seccomp filter), the
# packet socket open in the child only, attempts still detected through it;
# SIGINT ends and reaps the child with the daemon (status 0), a reader
# killed from outside ends the daemon with "Sniffer error: ..." (status 1),
# and a device that goes away does not end the reader. A reader taken over
# by what it parses (played from outside: this test, as root, writes its
# shared memory through /proc/PID/mem) that sets its own stop flag or closes
# the queue, and a reader that another process stops with SIGSTOP, each end
# the daemon the same way within 2 s: root decides from its own state.
# The reader runs as the default captureUser, _ternwatch, created if missing.
# Runs as root, in two network namespaces of its own.
set -uo pipefail

source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"
tw_daemon_test tw-confined
tw_on_fail() { sed 's/^/      log: /' "$scratch/tw.log" 2>/dev/null | tail -n 12; }

tw_world_up "cr$$" || exit 1
mkdir -p "$scratch/bin"
ln -s "$TW_BIN_DIR/tw_fake_sudo" "$scratch/bin/sudo"
tw_daemon_config 10m 2

# start_daemon: sets daemon_pid and reader_pid (the daemon's child that runs
# as Ternwatch; the stand-in sudo's children have other names).
start_daemon() {
  rm -f "$scratch/tw.log"
  tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" \
    env PATH="$scratch/bin:$PATH" "$bin"
  reader_pid=
  local i c
  for ((i = 0; i < 100; i++)); do
    for c in $(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$c"/comm 2>/dev/null)" = Ternwatch ] && reader_pid=$c
    done
    [ -n "$reader_pid" ] && return 0
    sleep 0.1
  done
  return 1
}
# wait_exit: waits up to 5 s for the daemon to end (then kills it, so a
# daemon that runs on fails the check instead of holding the test); sets
# status.
wait_exit() {
  local i
  for ((i = 0; i < 500; i++)); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -0 "$daemon_pid" 2>/dev/null && kill -KILL "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null
  status=$?
}
status_field() { awk -v k="$1:" '$1 == k {print $2}' /proc/"$reader_pid"/status; }
# Inodes of the packet sockets open in process $1.
packet_sockets_of() {
  local inodes
  inodes=$(tw_in_def awk 'NR > 1 {print $9}' /proc/net/packet)
  for fd in /proc/"$1"/fd/*; do
    local target
    target=$(readlink "$fd" 2>/dev/null) || continue
    for inode in $inodes; do [ "$target" = "socket:[$inode]" ] && echo "$inode"; done
  done
}

check "the daemon starts a reader process" start_daemon
uid=$(id -u _ternwatch) gid=$(id -g _ternwatch)
check "the capture user _ternwatch is a user of its own, not nobody ($uid)" test "$uid" != 65534
check_eq "reader's real, effective, saved and filesystem uid: _ternwatch's" "$uid $uid $uid $uid" \
  "$(awk '$1 == "Uid:" {print $2, $3, $4, $5}' /proc/"$reader_pid"/status)"
check_eq "reader's gids: _ternwatch's primary group" "$gid $gid $gid $gid" \
  "$(awk '$1 == "Gid:" {print $2, $3, $4, $5}' /proc/"$reader_pid"/status)"
check_eq "reader's effective capabilities" 0000000000000000 "$(status_field CapEff)"
check_eq "reader's permitted capabilities" 0000000000000000 "$(status_field CapPrm)"
check_eq "reader's bounding set" 0000000000000000 "$(status_field CapBnd)"
check_eq "reader's no_new_privs" 1 "$(status_field NoNewPrivs)"
check_eq "reader's seccomp mode (filter)" 2 "$(status_field Seccomp)"
check_eq "packet sockets open in the reader" 1 "$(packet_sockets_of "$reader_pid" | wc -l)"
check_eq "packet sockets open in the daemon" 0 "$(packet_sockets_of "$daemon_pid" | wc -l)"
check_eq "descriptors open in the reader (packet socket, stop and filter-request eventfds)" 3 "$(ls /proc/"$reader_pid"/fd | wc -l)"

# Attempts still reach detection through the shared queue.
tw_in_att timeout 5 hping3 -q -S -c 3 -i u20000 -p ++81 "$TW_DEF_ADDR" >/dev/null 2>&1
for ((i = 0; i < 50; i++)); do grep -qF "exceeded scan limit" "$scratch/tw.log" && break; sleep 0.1; done
check "attempts detected and the address blocked" grep -qF "IP 198.51.100.2 exceeded scan limit (2 attempts)" "$scratch/tw.log"

kill -INT "$daemon_pid"
wait_exit
check_eq "exit status after SIGINT" 0 "$status"
check "Stopping... is logged" grep -qF "Stopping..." "$scratch/tw.log"
check "the reader ended with the daemon" test ! -e /proc/"$reader_pid"

# The reader killed from outside: the daemon says so and ends.
check "the daemon starts a reader process again" start_daemon
for ((i = 0; i < 50; i++)); do grep -qF "Running..." "$scratch/tw.log" 2>/dev/null && break; sleep 0.1; done
kill -KILL "$reader_pid"
wait_exit
check_eq "exit status after the reader was killed" 1 "$status"
check "the end of the reader is logged" grep -qE '^\[[^]]+\] Sniffer error: capture reader ended: signal: killed$' "$scratch/tw.log"
check "Stopping... is not logged" test "$(grep -c "Stopping..." "$scratch/tw.log")" -eq 0

# A reader that ends detection on its own terms: each case ends the daemon
# with the Sniffer error line and status 1 within 2 s of the act.
millis() { date +%s%3N; }
for how in stop closed sigstop; do
  check "the daemon starts a reader process ($how)" start_daemon
  for ((i = 0; i < 50; i++)); do grep -qF "Running..." "$scratch/tw.log" 2>/dev/null && break; sleep 0.1; done
  sleep 0.3  # the reader is reading by now
  t0=$(millis)
  case $how in
    stop)
      "$TW_BIN_DIR/tw_reader_poke" "$reader_pid" stop
      # The reader looks at its stop flag at its next step: give it a frame.
      tw_in_att timeout 5 hping3 -q -S -c 1 -p 22 "$TW_DEF_ADDR" >/dev/null 2>&1 &
      hping_pid=$!
      want='(the capture reader closed the queue unasked|capture reader ended: exit status 0)' ;;
    closed)
      "$TW_BIN_DIR/tw_reader_poke" "$reader_pid" closed
      want='the capture reader closed the queue unasked' ;;
    sigstop)
      kill -STOP "$reader_pid"
      want='capture reader stopped: signal: stopped \(signal\)' ;;
  esac
  wait_exit
  took=$(($(millis) - t0))
  [ "$how" = stop ] && wait "$hping_pid" 2>/dev/null
  check_eq "exit status after the reader's $how" 1 "$status"
  check "the reader's $how ended the daemon within 2 s (${took} ms)" test "$took" -le 2000
  check "the reader's $how is logged as a Sniffer error" grep -qE "^\[[^]]+\] Sniffer error: $want\$" "$scratch/tw.log"
  for ((i = 0; i < 50; i++)); do [ -e /proc/"$reader_pid" ] || break; sleep 0.1; done
  check "the reader is gone after its $how" test ! -e /proc/"$reader_pid"
  [ -e /proc/"$reader_pid" ] && kill -KILL "$reader_pid"
done

# A capture user the host does not have: a start-up error that says how to
# create it or which key to set.
cp "$scratch/config.yaml" "$scratch/config.yaml.good"
echo "captureUser: tw-no-such-user" >>"$scratch/config.yaml"
rm -f "$scratch/tw.log"
tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" env PATH="$scratch/bin:$PATH" "$bin"
wait_exit
mv "$scratch/config.yaml.good" "$scratch/config.yaml"
check_eq "exit status with a missing capture user" 1 "$status"
check "the missing capture user is a Sniffer error that says how to create it" grep -qxE \
  '\[[^]]+\] Sniffer error: capture user tw-no-such-user: no such user \(create it: useradd --system --no-create-home --shell /usr/sbin/nologin tw-no-such-user; or name another in captureUser\)' \
  "$scratch/tw.log"

# The daemon killed from outside takes its reader with it (parent-death
# signal, which must outlive the reader's change of user).
check "the daemon starts a reader process once more" start_daemon
for ((i = 0; i < 50; i++)); do grep -qF "Running..." "$scratch/tw.log" 2>/dev/null && break; sleep 0.1; done
kill -KILL "$daemon_pid"
wait_exit
for ((i = 0; i < 50; i++)); do [ -e /proc/"$reader_pid" ] || break; sleep 0.1; done
check "the reader ended with the killed daemon" test ! -e /proc/"$reader_pid"
[ -e /proc/"$reader_pid" ] && kill -KILL "$reader_pid"

# A device that goes away leaves the reader retrying, as on a thread: the
# calls libpcap makes then are within the filter.
check "the daemon starts a reader process a third time" start_daemon
for ((i = 0; i < 50; i++)); do grep -qF "Running..." "$scratch/tw.log" 2>/dev/null && break; sleep 0.1; done
sleep 0.5  # the reader is reading by now
ip -n "$TW_NS_DEF" link del "$TW_VETH_DEF"
sleep 1
check "the reader outlives its device" kill -0 "$reader_pid"
check "no Sniffer error" test "$(grep -c "Sniffer error" "$scratch/tw.log")" -eq 0
kill -INT "$daemon_pid"
wait_exit
check_eq "exit status after SIGINT with the device gone" 0 "$status"

tw_finish
