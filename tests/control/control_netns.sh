#!/usr/bin/env bash
# The operator's commands against the real daemon in a defender namespace,
# with real sudo and iptables there and hping3 scanning from an attacker
# namespace: a scan's block shown by --status with its time left, --unblock
# (rule and pending entry gone, the count starting again), --block by hand,
# an orphaned rule listed apart, --reload with a new whitelist, a broken file
# and a changed device, SIGHUP, the exit status with no daemon, a second
# daemon refused, and the metrics through promtool and a node exporter's
# textfile collector in the namespace.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
bin=$bin/Ternwatch

tw_require_tools ip iptables sudo hping3 promtool prometheus-node-exporter curl python3 setpriv socat
[[ -x $bin ]] || { echo "FAIL: $bin is not built"; exit 1; }

DEF=198.51.100.1
ATT=198.51.100.2    # scans, is blocked, unblocked by hand
WHITE=198.51.100.3  # whitelisted from the start
LATE=198.51.100.4   # whitelisted by the reload
HAND=198.51.100.50  # blocked by hand
ORPHAN=198.51.100.60

scratch=$(mktemp -d /run/tw-ctl.XXXXXX)
chmod 755 "$scratch"
cleanup() {
  [[ -n ${impostor-} ]] && kill "$impostor" 2>/dev/null
  tw_world_down
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tw_on_fail() { echo "      --- log tail"; tail -n 15 "$log" 2>/dev/null | sed 's/^/      | /'; }

tw_world_up "c$$" || { fail "network namespaces set up"; tw_finish; }
tw_world_add_attacker_addr "$WHITE"
tw_world_add_attacker_addr "$LATE"

log=$scratch/tw.log
sock=$scratch/run/control.sock
mkdir -p "$scratch/metrics"
PORT=4444  # ignored until the reload
write_config() { # write_config WHITELIST MAXATTEMPTS DEVICE [IGNOREDPORTS [LOGFILE]]
  cat >"$scratch/config.yaml" <<YAML
blockDuration: 2m
maxScanAttempts: $2
device: "$3"
controlSocket: $sock
metricsFile: $scratch/metrics/ternwatch.prom
whitelistedIPs: [$1]
ignoredPorts: [${4-$PORT}]
logging:
  filePath: ${5-$log}
YAML
}
write_config "$WHITE" 3 "$TW_VETH_DEF"

# ctl ARGS...: the client from the scratch directory, which finds the socket
# through config.yaml there; output in $out / $err, status in $rc.
ctl() {
  (cd "$scratch" && "$bin" "$@") >"$scratch/ctl.out" 2>"$scratch/ctl.err"
  rc=$?
  out=$(cat "$scratch/ctl.out")
  err=$(cat "$scratch/ctl.err")
}
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
count_of() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
drop_rule() { tw_in_def iptables -S INPUT | grep -qxF -- "-A INPUT -s $1/32 -j DROP"; }
syns() { # syns SRC FIRSTPORT COUNT: bounded in count and time
  tw_in_att timeout 10 hping3 -q -S -a "$1" -p "++$2" -c "$3" -i u20000 "$DEF" >/dev/null 2>&1
}

tw_spawn tw_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" "$bin"
check "daemon running" tw_wait_for 10 logged "Running... Press Ctrl+C to stop"
# The capture is open once a SYN from a probe address is logged.
probe_ready() { syns "$WHITE" 7 1; syns "$LATE" 7 1; logged "Scan detected on port 7 from $LATE"; }
check "capture open" tw_wait_for 20 probe_ready

# --- socket and its modes
check_eq "socket directory is 0700 root" "700 root" "$(stat -c '%a %U' "$scratch/run")"
check_eq "socket is 0600 root" "600 root socket" "$(stat -c '%a %U %F' "$sock" | sed 's/ file$//')"

# --- no daemon: a distinct status
(cd "$scratch" && "$bin" --socket "$scratch/none.sock" --status) >/dev/null 2>"$scratch/err3"
check_eq "no daemon answers: status 3" 3 "$?"
check "no daemon answers: the reason on standard error" grep -q "no daemon answers" "$scratch/err3"

# --- a non-root client cannot even reach the socket
setpriv --reuid 65534 --regid 65534 --clear-groups "$bin" --socket "$sock" --status >/dev/null 2>"$scratch/err1"
check_eq "non-root client: status 1" 1 "$?"

# --- a socket served by a user who is not root: the client refuses it before
# it sends the request, and prints nothing of what that server says.
imp=$scratch/impostor
mkdir -p "$imp" && chown 65534:65534 "$imp"
cat >"$imp/serve" <<SH
#!/bin/sh
trap '' PIPE
: >"$imp/got"
printf 'ok\\nIMPOSTOR\\n'
exec head -n 1 >>"$imp/got"
SH
chmod 755 "$imp/serve"
setpriv --reuid 65534 --regid 65534 --clear-groups socat UNIX-LISTEN:"$imp/control.sock" EXEC:"$imp/serve" &
impostor=$!
tw_wait_for 10 test -S "$imp/control.sock" >/dev/null
"$bin" --socket "$imp/control.sock" --unblock "$ATT" >"$scratch/imp.out" 2>"$scratch/imp.err"
check_eq "impostor socket: status 1" 1 "$?"
check_eq "impostor socket: the refusal" "Ternwatch: refusing $imp/control.sock: it is served by uid 65534, not by root" \
  "$(cat "$scratch/imp.err")"
check "impostor socket: nothing of its answer on standard output" test ! -s "$scratch/imp.out"
tw_wait_for 10 eval '! kill -0 "$impostor" 2>/dev/null' >/dev/null || kill "$impostor" 2>/dev/null
wait "$impostor" 2>/dev/null
check "impostor socket: it was not told the request" eval 'test -e "$imp/got" && test ! -s "$imp/got"'

# --- a scan blocks ATT; --status shows it with its time left
syns "$ATT" 1000 6
check "scan blocked" tw_wait_for 10 logged "Blocking IP: $ATT"
# "Blocking IP" is logged before its command runs; the unblock time ends
# the block step.
check "block step done" tw_wait_for 10 logged "IP $ATT will be unblocked at "
check "drop rule in INPUT" drop_rule "$ATT"
ctl --status
check_eq "--status: status 0" 0 "$rc"
check "--status: a row for the scanner with its time left" \
  grep -qE "^$ATT +[0-9-]+ [0-9:]+ +[0-9-]+ [0-9:]+ +(1m[0-9]{2}s|2m00s) +[0-9]+ +detected$" "$scratch/ctl.out"
check "--status: header with device, backend, limit and bound" \
  grep -qE "^Device: $TW_VETH_DEF  firewall: iptables  limit: 3 attempts$" "$scratch/ctl.out"
check "--status: sparklines" grep -qE "^Blocks per minute, last hour: +[▁▂▃▄▅▆▇█]{60}$" "$scratch/ctl.out"
ctl --status --json
json_check() {
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
row = [b for b in d["blocks"] if b["address"] == sys.argv[2]]
assert row and 0 < row[0]["secondsLeft"] <= 120 and row[0]["how"] == "detected", row
assert d["counters"]["blocks"] >= 1 and d["maxScanAttempts"] == 3
assert len(d["attemptsPerMinute"]) == 60
' "$scratch/ctl.out" "$ATT"
}
check "--status --json: one JSON document with the same row" json_check

# --- orphans: a drop rule of this form with no pending unblock
tw_in_def iptables -A INPUT -s "$ORPHAN" -j DROP
# The firewall's listing is taken beside the main loop and renewed when a
# status finds it older than a few seconds: it shows up within those.
orphan_shown() {
  ctl --status
  sed -n '/^Blocks without a pending unblock (1, listed [0-9]*s ago)/,$p' "$scratch/ctl.out" | grep -qx "  $ORPHAN"
}
check "--status: the hand-made rule listed apart" tw_wait_for 20 orphan_shown

# --- --unblock: rule and pending entry gone, the count starts again
ctl --unblock "$ATT"
check_eq "--unblock: status 0" 0 "$rc"
check "--unblock: the unblock step's line" logged "Unblocking IP: $ATT"
no_drop_rule() { ! drop_rule "$1"; }
check "--unblock: drop rule gone" no_drop_rule "$ATT"
ctl --status
check "--unblock: no row left" sh -c "! grep -q '^$ATT ' '$scratch/ctl.out'"
blocks_before=$(count_of "Blocking IP: $ATT")
detected_before=$(count_of "from $ATT")
syns "$ATT" 2000 1
check "after --unblock: the next attempt is logged" tw_wait_for 10 sh -c "[ \$(grep -cF -- 'from $ATT' '$log') -gt $detected_before ]"
check_eq "after --unblock: it counts from 1, no new block" "$blocks_before" "$(count_of "Blocking IP: $ATT")"
ctl --unblock "$ORPHAN"
check_eq "--unblock of an orphan: the command runs, status 0" 0 "$rc"
check "--unblock of an orphan: reported as such" grep -q "no pending unblock" "$scratch/ctl.out"
ctl --unblock "$ORPHAN"
check_eq "--unblock with no rule left: status 1" 1 "$rc"
check "--unblock with no rule left: the firewall's error" grep -q "exit status 1" "$scratch/ctl.err"

# --- refused before anything runs
lines=$(wc -l <"$log")
ctl --block 198.51.100.050
check_eq "non-canonical address: status 1" 1 "$rc"
check "non-canonical address: the reason" grep -q "not canonical dotted decimal" "$scratch/ctl.err"
ctl --block "$WHITE"
check_eq "whitelisted address: status 1" 1 "$rc"
check "whitelisted address: the reason" grep -q "is whitelisted" "$scratch/ctl.err"
check_eq "refusals ran nothing and logged nothing" "$lines" "$(wc -l <"$log")"

# --- --block by hand
ctl --block "$HAND" --for 90s
check_eq "--block: status 0" 0 "$rc"
check "--block: the operator named in the log, with the duration as given" logged "IP $HAND blocked by an operator for 90s"
check "--block: the block step's lines" logged "Blocking IP: $HAND"
check "--block: drop rule in INPUT" drop_rule "$HAND"
ctl --status
check "--block: row with its own duration and how" grep -qE "^$HAND .* (1m[0-2][0-9]s|[0-9]{1,2}s|1m30s) +0 +operator$" "$scratch/ctl.out"

# --- metrics: the exposition and the file behind the textfile collector
ctl --metrics
check "--metrics: promtool accepts the exposition" sh -c "promtool check metrics <'$scratch/ctl.out'"
check "--metrics: the operator's block counted" grep -qx 'ternwatch_blocks_total{origin="operator"} 1' "$scratch/ctl.out"
check "metrics file written on a tick" tw_wait_for 10 test -s "$scratch/metrics/ternwatch.prom"
check_eq "metrics file mode 0644" 644 "$(stat -c %a "$scratch/metrics/ternwatch.prom")"
tw_spawn ne_pid "$TW_NS_DEF" "$scratch" "$scratch/ne.out" "$scratch/ne.err" prometheus-node-exporter \
  --web.listen-address="$DEF:9100" --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$scratch/metrics"
scrape() { tw_in_def curl -sf --max-time 2 "http://$DEF:9100/metrics" >"$scratch/scrape" 2>/dev/null; }
check "node exporter answers in the namespace" tw_wait_for 15 scrape
# The file is rewritten on each tick: the operator's block is in it from the
# first tick after the block on.
scraped_block() { scrape && grep -qx 'ternwatch_blocks_total{origin="operator"} 1' "$scratch/scrape"; }
check "node exporter serves the daemon's values" tw_wait_for 15 scraped_block
check "node exporter read the file without error" grep -qx 'node_textfile_scrape_error 0' "$scratch/scrape"
tw_stop "$ne_pid"

# --- reload: a new whitelist, an ignored port no longer ignored
syns "$ATT" "$PORT" 1
write_config "$WHITE, $LATE" 3 "$TW_VETH_DEF" ""
ctl --reload
check_eq "--reload: status 0" 0 "$rc"
check "--reload: the configuration block logged again" logged "  Whitelisted IPs: [$WHITE $LATE]"
ctl --block "$LATE"
check_eq "--reload: the new whitelist refuses a block" 1 "$rc"
late_before=$(count_of "from $LATE")
syns "$LATE" 3000 6
syns "$ATT" 3100 1
check "--reload: a later SYN is seen" tw_wait_for 10 logged "Scan detected on port 3100 from $ATT"
check_eq "--reload: the newly whitelisted source is not counted" "$late_before" "$(count_of "from $LATE")"
check_eq "before --reload: the ignored port left out" 0 "$(count_of "Scan detected on port $PORT from")"
syns "$ATT" "$PORT" 1
check "--reload: the kernel filter lets the port no longer ignored through" \
  tw_wait_for 10 logged "Scan detected on port $PORT from $ATT"
check "--reload: no filter error" sh -c "! grep -q 'kernel filter stays' '$log'"
check "--reload: the pending unblocks stay" sh -c "(cd '$scratch' && '$bin' --status) | grep -q '^$HAND '"

# --- a broken file, a changed device: nothing changes
cp "$scratch/config.yaml" "$scratch/good.yaml"
printf 'maxScanAttempts: [\n' >>"$scratch/config.yaml"
ctl --socket "$sock" --reload
check_eq "broken file: status 1" 1 "$rc"
check "broken file: the error logged" logged "Reload failed, the running configuration stays: "
ctl --socket "$sock" --status
check "broken file: the old settings stay" grep -q "limit: 3 attempts" "$scratch/ctl.out"
write_config "$WHITE, $LATE" 3 "lo"
ctl --reload
check_eq "changed device: status 1" 1 "$rc"
check "changed device: needs a restart" grep -q "needs a restart" "$scratch/ctl.err"

# --- SIGHUP
write_config "$WHITE, $LATE" 9 "$TW_VETH_DEF"
reloads=$(count_of "Reloading configuration")
kill -HUP "$tw_pid"
check "SIGHUP: reloaded" tw_wait_for 10 sh -c "[ \$(grep -c 'Reloading configuration' '$log') -gt $reloads ]"
check "SIGHUP: the new limit logged" logged "  Max scan attempts before blocking: 9"
check "SIGHUP: the daemon still runs" kill -0 "$tw_pid"
ctl --status
check "SIGHUP: the new limit shown" grep -q "limit: 9 attempts" "$scratch/ctl.out"

# --- a reload that moves the log: later lines go to the new file
write_config "$WHITE, $LATE" 9 "$TW_VETH_DEF" "$PORT" "$scratch/moved.log"
ctl --reload
check_eq "--reload with a new log file: status 0" 0 "$rc"
ctl --unblock "$HAND"
check "--reload with a new log file: the next lines go there" grep -qF "Unblocking IP: $HAND" "$scratch/moved.log"
check "--reload with a new log file: the old file gets no more" sh -c "! grep -qF 'Unblocking IP: $HAND' '$log'"
log=$scratch/moved.log

# --- --block without --for: blockDuration (2m), named in minutes
ctl --block 198.51.100.51
check "--block without --for: the operator's line in minutes" logged "IP 198.51.100.51 blocked by an operator for 2 minutes"

# --- a second daemon on the same socket
(cd "$scratch" && ip netns exec "$TW_NS_DEF" timeout 10 "$bin") >/dev/null 2>"$scratch/second.err"
check_eq "second daemon: exit status 1" 1 "$?"
check "second daemon: a clear line" grep -qE '^[0-9/]+ [0-9:]+ Control socket error: another daemon answers on ' "$scratch/second.err"
check "second daemon: the first still answers" sh -c "cd '$scratch' && '$bin' --status >/dev/null"

# --- stop: the socket goes with the daemon
kill -INT "$tw_pid"
check "SIGINT: stopped" tw_wait_for 10 sh -c "! kill -0 $tw_pid 2>/dev/null"
check "SIGINT: socket removed" test ! -e "$sock"
tw_finish
