#!/usr/bin/env bash
# End to end, under attack: scanner A is blocked and keeps sending SYNs
# (hping3); scanner B starts 1 s later and sends 10 SYNs 10 ms apart. B must
# still be blocked, with its lines in order: four detections, the decision,
# "Redirecting IP", "Blocking IP", the unblock time, then for each later SYN
# the detection, the decision, "already blocked" and the unblock time. No
# timing is asserted: A's rate is moderate, so even a daemon that works off
# A's repeats slowly gets to B in the end.
#
# Ternwatch and ternbell run in a defender namespace with real sudo and
# iptables; the scanners in an attacker namespace. Root only; exits 77
# (skipped) otherwise. TW_E2E_KEEP=1 keeps the scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
# shellcheck source=../../scripts/lib/daemon_log.sh
source "$src/scripts/lib/daemon_log.sh"

for tool in ip iptables sudo hping3 timeout; do
  command -v "$tool" >/dev/null || { fail "tool $tool is missing"; tw_finish; }
done
for prog in Ternwatch ternbell; do
  [[ -x $bin/$prog ]] || { fail "$bin/$prog is not built"; tw_finish; }
done

DEF=198.51.100.1
A=198.51.100.2
B=198.51.100.3
PROBE=198.51.100.50
MAX_ATTEMPTS=3
# About 250/s for 2.5 s: fewer than the packet queue's 1,000 slots, so that
# nothing has to be shed or dropped and every line can be checked.
A_SYNS=600
B_SYNS=10

tw_e2e_scratch tw-e2e-attack

# wait_line FILE ERE SECONDS
wait_line() { tw_wait_for "$3" has_line "$1" "$2"; }

# letters IP: the log's lines about IP, one letter each: D detected,
# E exceeded, R redirect, B block, A already blocked, W unblock time,
# U unblock, ? anything else about IP.
letters() {
  local ip
  ip=$(re_ip "$1")
  messages "$log" | grep -E -- "(from|IP:?) $ip( |$)" | block_letters "$ip" "$MAX_ATTEMPTS" 10
}

if ! tw_world_up "$$"; then
  fail "network namespaces set up"
  tw_finish
fi
tw_world_add_attacker_addr "$B"
tw_world_add_attacker_addr "$PROBE"

run=$scratch
log=$run/tw.log
cat >"$run/config.yaml" <<EOF
blockDuration: 10m
maxScanAttempts: $MAX_ATTEMPTS
device: "$TW_VETH_DEF"
controlSocket: $run/control.sock
logging:
  filePath: $log
EOF
tw_spawn bell_pid "$TW_NS_DEF" "$run" "$run/bell.out" "$run/bell.err" "$bin/ternbell"
tw_spawn tw_pid "$TW_NS_DEF" "$run" "$run/tw.out" "$run/tw.err" "$bin/Ternwatch"
ready=0
if wait_line "$log" "Running\.\.\. Press Ctrl\+C to stop$" 10; then
  for port in $(seq 7 26); do
    tw_in_att timeout 5 hping3 -q -S -a "$PROBE" -p "$port" -c 1 "$DEF" >/dev/null 2>&1
    if wait_line "$log" "Scan detected on port $port from $(re_ip "$PROBE")$" 1; then ready=1; break; fi
  done
fi
if ((ready == 0)); then
  fail "Ternwatch starts and captures on $TW_VETH_DEF"
  sed 's/^/      | /' "$run/tw.err" "$log" 2>/dev/null | tail -n 20
  tw_finish
fi

tw_spawn a_pid "$TW_NS_ATT" "$run" "$run/a.out" "$run/a.err" \
  timeout 60 hping3 -q -S -a "$A" -p ++1 -i u4000 -c "$A_SYNS" "$DEF"
sleep 1
tw_in_att timeout 10 hping3 -q -S -a "$B" -p ++40000 -i u10000 -c "$B_SYNS" "$DEF" >"$run/b.out" 2>&1
b_sent=$(awk '/packets transmitted/ { print $1 }' "$run/b.out")
wait "$a_pid"

# Let the daemon work off what it has queued: until its log has been quiet
# for 2 s (at most 120 s).
prev=-1
quiet=0
for ((i = 0; i < 1200 && quiet < 20; i++)); do
  size=$(stat -c %s "$log")
  if [[ $size == "$prev" ]]; then quiet=$((quiet + 1)); else quiet=0; prev=$size; fi
  sleep 0.1
done

filter=$(tw_in_def iptables -S INPUT 2>&1)
nat=$(tw_in_def iptables -t nat -S PREROUTING 2>&1)
for ip in $A $B; do
  if grep -qxF -- "-A INPUT -s $ip/32 -j DROP" <<<"$filter" &&
     grep -qxF -- "-A PREROUTING -s $ip/32 -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999" <<<"$nat"; then
    pass "$ip is blocked: INPUT DROP and nat REDIRECT rules in the defender's firewall"
  else
    fail "$ip is blocked: INPUT DROP and nat REDIRECT rules in the defender's firewall"
    printf '%s\n%s\n' "$filter" "$nat" | sed 's/^/      | /'
  fi
done

# The first MAX_ATTEMPTS + 1 detections, then the block, then each later SYN
# is a repeat of the decision that finds the address blocked.
want="^D{$((MAX_ATTEMPTS + 1))}ERBW(DEAW)*$"
for ip in $A $B; do
  seq=$(letters "$ip")
  if [[ $seq =~ $want ]]; then
    pass "$ip: detections, decision, redirect, block, unblock time, then repeats \"already blocked\" (${seq:0:40}...)"
  else
    fail "$ip: lines in order (want $want)"
    echo "      letters: ${seq:0:200}"
    messages "$log" | grep -E -- "(from|IP:?) $(re_ip "$ip")( |$)" | head -n 20 | sed 's/^/      | /'
  fi
done
b_detected=$(letters "$B" | tr -cd D | wc -c)
if [[ -n $b_sent && $b_detected -eq $b_sent ]]; then
  pass "every one of B's $b_sent SYNs has its \"Scan detected\" line"
else
  fail "every one of B's SYNs has its \"Scan detected\" line ($b_detected of ${b_sent:-?})"
fi

kill -INT "$tw_pid"
for ((i = 0; i < 100; i++)); do kill -0 "$tw_pid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$tw_pid" 2>/dev/null && wait "$tw_pid"; then
  pass "SIGINT after the attack: exit status 0"
else
  fail "SIGINT after the attack: exit status 0"
fi
tw_finish
