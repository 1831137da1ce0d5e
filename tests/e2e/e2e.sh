#!/usr/bin/env bash
# End to end: Ternwatch and ternbell in a defender namespace, real scanners
# (nmap, hping3, socat) in an attacker namespace joined to it by a veth pair,
# real sudo and iptables inside the defender namespace. Prints one line per
# check ("PASS: ..." / "FAIL: ...") and ends with "N passed, M failed".
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory (logs, pcap, configs) for a look after the run.
#
# Argument: the firewall backend, iptables (default) or nftables. With
# nftables the daemon runs with "firewall: nftables" and the checks read the
# daemon's two sets instead of the iptables rules; only the scan run (A) is
# made, the capture-failure and rotation runs block nothing.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
backend=${1:-iptables}
case $backend in
  iptables) fw_tool=iptables fw_key= ;;
  nftables) fw_tool=nft fw_key="firewall: nftables" ;;
  *) echo "usage: e2e.sh [iptables|nftables]" >&2; exit 2 ;;
esac
# shellcheck source=../../scripts/lib/nft_elements.sh
source "$src/scripts/lib/nft_elements.sh"
# shellcheck source=../../scripts/lib/daemon_log.sh
source "$src/scripts/lib/daemon_log.sh"

for tool in ip "$fw_tool" sudo nmap hping3 socat tcpdump gzip timeout python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: tool $tool is missing (scripts/install-deps installs it)"
    echo "0 passed, 1 failed"
    exit 1
  fi
done
for prog in Ternwatch ternbell; do
  if [[ ! -x $bin/$prog ]]; then
    echo "FAIL: $bin/$prog is not built"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

# --- World --------------------------------------------------------------------

DEF=198.51.100.1
ATT=198.51.100.2      # the main scanner (nmap -sS), later the banner client
FIRST=198.51.100.20   # blocked before ATT: its text contains ATT's
CONNECT=198.51.100.21 # nmap -sT
WHITE=198.51.100.3    # whitelisted
IGNORED=198.51.100.23 # SYNs to the ignored port, then a few that count
SYNACK=198.51.100.24  # hping3 -SA
ACKONLY=198.51.100.25 # hping3 -A
LAST=198.51.100.26    # blocked just before SIGINT
PROBE=198.51.100.30   # readiness probes
IGNORED_PORT=2222
MAX_ATTEMPTS=3
BLOCK_SECONDS=10
TICK_SECONDS=5

tw_e2e_scratch tw-e2e

# note TEXT: detail printed under a failing check.
note() { printf '      %s\n' "$@"; }

if ! tw_world_up "$$"; then
  fail "network namespaces set up"
  tw_finish
fi
for a in $FIRST $CONNECT $WHITE $IGNORED $SYNACK $ACKONLY $LAST $PROBE; do
  tw_world_add_attacker_addr "$a"
done

now() { date +%s.%N; }
# ge A B: A >= B for decimal numbers.
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
# add A B...: the sum, printed with a fixed point (awk's default number
# format would print epoch times in exponent form).
add() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.3f", s }' "$@"; }
# has GREP-ARGS: grep that reads all of its input, so that with pipefail a
# writer ahead of it in a pipe never dies of SIGPIPE (as with grep -q).
has() { grep "$@" >/dev/null; }

# wait_for_line FILE ERE SECONDS
wait_for_line() { tw_wait_for "$3" has_line "$1" "$2"; }

# wait_exit PID SECONDS: wait for a process we started to end; its status
# goes into $exit_status (empty if it did not end in time).
wait_exit() {
  local pid=$1 i
  exit_status=
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Lines of a log that are about address $2 as a whole address.
about() { messages "$1" | grep -E -- "(from|IP:?) $(re_ip "$2")( |:|$)"; }

# stamp_log LOG OUT: copies every line of LOG, as it is written, to OUT with
# the time it was first seen in front ("<epoch seconds> <line>"). Runs until
# stopped; a line still being written at the end of the file is held back
# until its line feed arrives.
stamp_log() {
  local log=$1 out=$2 line part=
  while [[ ! -e $log ]]; do sleep 0.05; done
  exec 3<"$log"
  while :; do
    if IFS= read -r -u 3 line; then
      printf '%s %s\n' "$EPOCHREALTIME" "$part$line" >>"$out"
      part=
    else
      part+=$line
      sleep 0.05
    fi
  done
}
# seen_at STAMPED LINE: when LINE (a whole message) first appeared.
seen_at() {
  awk -v want="$2" '{ t = $1; sub(/^[^ ]+ \[[^]]*\] /, "") } $0 == want { print t; exit }' "$1"
}

# The defender's firewall as lines: filter_rules for the drops, nat_rules for
# the redirects; drop_rule and redirect_rule are the line for one address,
# src_re an ERE for any line naming the address, redirect_re one for the
# redirect line of any address in an ERE alternation.
if [[ $backend == iptables ]]; then
  filter_rules() { tw_in_def iptables -S 2>&1; }
  nat_rules() { tw_in_def iptables -t nat -S 2>&1; }
  drop_rule() { printf -- '-A INPUT -s %s/32 -j DROP' "$1"; }
  redirect_rule() { printf -- '-A PREROUTING -s %s/32 -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999' "$1"; }
  src_re() { printf -- '-s %s/32' "$(re_ip "$1")"; }
  redirect_re() { printf -- '^-A PREROUTING -s (%s)/32 .*REDIRECT --to-ports 9999$' "$1"; }
else
  # set_lines SET WORD: "WORD ADDR" for every element of one of the daemon's sets.
  set_lines() {
    tw_in_def nft list set ip ternwatch "$1" 2>&1 |
      grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | sed "s/^/$2 /"
  }
  filter_rules() { set_lines dropped drop; }
  nat_rules() { set_lines redirected redirect; }
  drop_rule() { printf 'drop %s' "$1"; }
  redirect_rule() { printf 'redirect %s' "$1"; }
  src_re() { printf ' %s$' "$(re_ip "$1")"; }
  redirect_re() { printf '^redirect (%s)$' "$1"; }
fi

# write_config DIR DEVICE MAX LOGGING-BLOCK
write_config() {
  cat >"$1/config.yaml" <<EOF
blockDuration: ${BLOCK_SECONDS}s
$fw_key
maxScanAttempts: $3
device: "$2"
controlSocket: $1/control.sock
ignoredPorts:
  - $IGNORED_PORT
whitelistedIPs:
  - "$WHITE"
logging:
$4
EOF
}

# start_daemon DIR: Ternwatch from DIR (its config.yaml) in the defender
# namespace; PID in $tw_pid.
start_daemon() {
  tw_spawn tw_pid "$TW_NS_DEF" "$1" "$1/stdout" "$1/stderr" "$bin/Ternwatch"
}

# ready LOG: the capture is open once a probe SYN shows up in the log. Each
# try uses the next port so a late answer cannot be mistaken for another.
ready() {
  local log=$1 port
  for port in $(seq 7 36); do
    tw_in_att timeout 5 hping3 -q -S -a "$PROBE" -p "$port" -c 1 "$DEF" >/dev/null 2>&1
    if wait_for_line "$log" "Scan detected on port $port from $(re_ip "$PROBE")$" 0.5; then
      return 0
    fi
    kill -0 "$tw_pid" 2>/dev/null || return 1
  done
  return 1
}

# syn_ports PCAP IP: destination ports of the connection attempts (SYN set,
# ACK clear, not to the ignored port) that IP sent, in arrival order.
syn_ports() {
  tcpdump -nn -t -r "$1" "ip and src host $2 and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and not dst port $IGNORED_PORT" 2>/dev/null |
    awk '{ n = split($4, f, "."); sub(/:$/, "", f[n]); print f[n] }'
}
# packets_from PCAP IP: number of TCP segments IP sent.
packets_from() {
  tcpdump -nn -t -r "$1" "ip and tcp and src host $2" 2>/dev/null | wc -l
}

# letters LOG IP: the lines about IP up to its first unblock, one letter
# each: D detected, E exceeded, R redirect, B block, A already blocked,
# W unblock time, U unblock, ? anything else.
letters() {
  local ip
  ip=$(re_ip "$2")
  about "$1" "$2" | block_letters "$ip" "$MAX_ATTEMPTS" 0 stop
}

# detected_like_a_scan NAME LOG PCAP IP FILTER-SNAPSHOT NAT-SNAPSHOT: the
# checks every detected scan must pass.
detected_like_a_scan() {
  local name=$1 log=$2 pcap=$3 ip=$4 fsnap=$5 nsnap=$6 seen logged
  seen=$(syn_ports "$pcap" "$ip" | tr '\n' ' ')
  logged=$(about "$log" "$ip" | sed -nE 's/^Scan detected on port ([0-9]+) from .*/\1/p' | tr '\n' ' ')
  if [[ -n $seen && $seen == "$logged" ]]; then
    pass "$name: one \"Scan detected\" line per SYN on the wire, same ports, same order ($(wc -w <<<"$seen") SYNs)"
  else
    fail "$name: one \"Scan detected\" line per SYN on the wire"
    note "on the wire: $seen" "in the log:  $logged"
  fi
  local seq
  seq=$(letters "$log" "$ip")
  local want="^$(printf 'D%.0s' $(seq 0 "$MAX_ATTEMPTS"))ERBW(DEAW)*"
  if [[ $seq =~ $want(U|$) ]]; then
    pass "$name: decision on attempt $((MAX_ATTEMPTS + 1)), then redirect, block, unblock time; later SYNs \"already blocked\" ($seq)"
  else
    fail "$name: decision on attempt $((MAX_ATTEMPTS + 1)) with redirect, block, unblock time"
    note "line letters: $seq (want ${want}...)"
    about "$log" "$ip" | head -n 20 | sed 's/^/      | /'
  fi
  local times
  times=$(about "$log" "$ip" | sed '/^Unblocking IP/q' | sed -nE 's/.* will be unblocked at (.*)$/\1/p' | sort -u)
  if [[ $(wc -l <<<"$times") -eq 1 && -n $times ]]; then
    pass "$name: every decision names the one pending unblock time ($times)"
  else
    fail "$name: every decision names the one pending unblock time"
    note "unblock times logged: $(tr '\n' ',' <<<"$times")"
  fi
  if grep -qxF -- "$(drop_rule "$ip")" "$fsnap" && grep -qxF -- "$(redirect_rule "$ip")" "$nsnap"; then
    pass "$name: INPUT DROP and nat REDIRECT rules for $ip in the defender's firewall"
  else
    fail "$name: INPUT DROP and nat REDIRECT rules for $ip in the defender's firewall"
    sed 's/^/      | /' "$fsnap" "$nsnap"
  fi
}

# --- Run A: detection, blocking, unblocking, banner, filters, SIGINT ----------

run=$scratch/main
mkdir -p "$run"
write_config "$run" "$TW_VETH_DEF" "$MAX_ATTEMPTS" "  filePath: $run/tw.log"
log=$run/tw.log
pcap=$run/wire.pcap

tw_spawn bell_pid "$TW_NS_DEF" "$scratch" "$scratch/ternbell.out" "$scratch/ternbell.err" "$bin/ternbell"
# Delivered at once, so the capture can be read while it runs. A short
# snapshot and a large buffer: at the default snapshot length the ring holds
# a handful of frames, and a tcpdump kept off a busy CPU loses a burst.
tw_spawn dump_pid "$TW_NS_DEF" "$scratch" "$scratch/tcpdump.out" "$scratch/tcpdump.err" \
  tcpdump -i "$TW_VETH_DEF" --immediate-mode -s 160 -B 4096 -nn -U -w "$pcap" tcp
wait_for_line "$scratch/tcpdump.err" "listening on" 10 || note "tcpdump did not start"
start_daemon "$run"
stamp_log "$log" "$run/stamped" &
TW_SPAWNED_PIDS+=($!)

if wait_for_line "$log" "^\[[^]]*\] Running\.\.\. Press Ctrl\+C to stop$" 10 && ready "$log"; then
  pass "Ternwatch runs on $TW_VETH_DEF and logs \"Running... Press Ctrl+C to stop\""
else
  fail "Ternwatch starts and captures on $TW_VETH_DEF"
  sed 's/^/      | /' "$run/stderr" "$log" 2>/dev/null | tail -n 20
  tw_finish
fi

# Containment, part one: block FIRST (hping3 -S), whose text 198.51.100.20
# contains 198.51.100.2.
tw_in_att timeout 10 hping3 -q -S -a "$FIRST" -p ++1000 -i u100000 -c $((MAX_ATTEMPTS + 2)) "$DEF" >/dev/null 2>&1
# "Blocking IP" is logged before its command runs; the unblock time ends
# the block step, so the rules are read after it.
wait_for_line "$log" "IP $(re_ip "$FIRST") will be unblocked at " 5
filter_rules >"$run/filter.first"
nat_rules >"$run/nat.first"

# The main scan: nmap SYN scan from ATT while FIRST is blocked.
grep -qxF -- "$(drop_rule "$FIRST")" <(filter_rules)
first_still_blocked=$?
scan_start=$(now)
tw_in_att timeout 40 nmap -n -Pn -sS -T4 --max-retries 1 --host-timeout 20s -p 1-25 "$DEF" >"$run/nmap-sS.out" 2>&1
scan_end=$(now)
wait_for_line "$log" "IP $(re_ip "$ATT") will be unblocked at " 5
filter_rules >"$run/filter.att"
nat_rules >"$run/nat.att"

# nmap connect scan from CONNECT.
tw_in_att timeout 40 nmap -n -Pn -sT -T4 --max-retries 1 --host-timeout 20s -S "$CONNECT" -e "$TW_VETH_ATT" \
  -p 1-25 "$DEF" >"$run/nmap-sT.out" 2>&1
wait_for_line "$log" "IP $(re_ip "$CONNECT") will be unblocked at " 5
filter_rules >"$run/filter.connect"
nat_rules >"$run/nat.connect"

# Traffic that must leave no line and no rule.
tw_in_att timeout 40 nmap -n -Pn -sS -T4 --max-retries 0 -S "$WHITE" -e "$TW_VETH_ATT" -p 1-25 "$DEF" \
  >"$run/nmap-white.out" 2>&1
tw_in_att timeout 10 hping3 -q -S -a "$IGNORED" -p "$IGNORED_PORT" -i u20000 -c 8 "$DEF" >/dev/null 2>&1
# ... and SYNs to ports that are not ignored, fewer than the limit allows: had
# the ignored ones been counted, these would block.
tw_in_att timeout 10 hping3 -q -S -a "$IGNORED" -p ++3000 -i u20000 -c "$MAX_ATTEMPTS" "$DEF" >/dev/null 2>&1
tw_in_att timeout 10 hping3 -q -S -A -a "$SYNACK" -p ++4000 -i u20000 -c 8 "$DEF" >/dev/null 2>&1
tw_in_att timeout 10 hping3 -q -A -a "$ACKONLY" -p ++5000 -i u20000 -c 8 "$DEF" >/dev/null 2>&1

# The capture is read while it runs: it must hold the last of the traffic
# above (ACKONLY's 8 segments) first, which a busy machine can delay.
wire_has_acks() { (($(packets_from "$pcap" "$ACKONLY") >= 8)); }
tw_wait_for 10 wire_has_acks || note "the capture holds fewer than 8 segments from $ACKONLY after 10 s"

echo "-- detection"
detected_like_a_scan "nmap -sS from $ATT" "$log" "$pcap" "$ATT" "$run/filter.att" "$run/nat.att"
detected_like_a_scan "hping3 -S from $FIRST" "$log" "$pcap" "$FIRST" "$run/filter.first" "$run/nat.first"
detected_like_a_scan "nmap -sT from $CONNECT" "$log" "$pcap" "$CONNECT" "$run/filter.connect" "$run/nat.connect"

echo "-- containment"
# ATT's block ran while FIRST's drop rule was listed, and was not skipped.
blocked_before=$(messages "$log" | awk -v a="Blocking IP: $ATT" -v u="Unblocking IP: $FIRST" '
  $0 == u { print "no"; exit } $0 == a { print "yes"; exit }')
before_block=$(about "$log" "$ATT" | sed -n "1,/^Blocking IP: $(re_ip "$ATT")$/p")
if [[ $first_still_blocked -eq 0 && $blocked_before == yes ]] &&
   grep -qxF "Redirecting IP: $ATT to port 9999 BANNER" <<<"$before_block" &&
   ! grep -q "is already blocked$" <<<"$before_block"; then
  pass "with $FIRST blocked, the scan from $ATT still gets its own rules (not \"already blocked\")"
else
  fail "with $FIRST blocked, the scan from $ATT still gets its own rules"
  note "FIRST drop listed before the scan: $([[ $first_still_blocked -eq 0 ]] && echo yes || echo no)," \
    "ATT blocked before FIRST's unblock: ${blocked_before:-never}"
fi

# Unblock of ATT: on the first tick at or after the logged time.
unblock_at=$(about "$log" "$ATT" | sed -nE 's/.* will be unblocked at (.*)$/\1/p' | head -n 1)
unblock_epoch=$(date -d "$unblock_at" +%s 2>/dev/null || echo 0)
echo "-- unblocking"
if ge "$unblock_epoch" "$((${scan_start%.*} + BLOCK_SECONDS))" &&
   ge "$(add "$scan_end" "$BLOCK_SECONDS" 1)" "$unblock_epoch"; then
  pass "unblock time \"$unblock_at\" is the block time plus ${BLOCK_SECONDS}s"
else
  fail "unblock time \"$unblock_at\" is the block time plus ${BLOCK_SECONDS}s"
  note "scan ran from $(date -d "@$scan_start" +%T.%N) to $(date -d "@$scan_end" +%T.%N)"
fi
deadline=$((unblock_epoch + 1 + TICK_SECONDS + 2 - $(date +%s)))
((deadline < 1)) && deadline=1
wait_for_line "$log" "Unblocking IP: $(re_ip "$ATT")$" "$deadline"
# From the line "Blocking IP" (the block step's last command follows it) to
# the line "Unblocking IP": the block duration plus at most one tick.
wait_for_line "$run/stamped" "Unblocking IP: $(re_ip "$ATT")$" 2
blocked=$(seen_at "$run/stamped" "Blocking IP: $ATT")
unblocked=$(seen_at "$run/stamped" "Unblocking IP: $ATT")
if [[ -n $blocked && -n $unblocked ]]; then
  took=$(add "$unblocked" "-$blocked")
  if ge "$took" "$(add "$BLOCK_SECONDS" -0.2)" && ge "$(add "$BLOCK_SECONDS" "$TICK_SECONDS" 1)" "$took" &&
     ge "$(add "$unblock_epoch" 1 "$TICK_SECONDS" 0.5)" "$unblocked"; then
    pass "\"Unblocking IP: $ATT\" ${took}s after \"Blocking IP\": block duration plus at most one tick"
  else
    fail "\"Unblocking IP: $ATT\" after block duration plus at most one tick (it took ${took}s)"
  fi
else
  unblocked=$(now)
  fail "\"Unblocking IP: $ATT\" within one tick after the unblock time (none by $(date +%T))"
fi
for ((i = 0; i < 30; i++)); do
  grep -qxF -- "$(drop_rule "$ATT")" <(filter_rules) || break
  sleep 0.1
done
if ! grep -qxF -- "$(drop_rule "$ATT")" <(filter_rules) && grep -qxF -- "$(redirect_rule "$ATT")" <(nat_rules); then
  pass "after the unblock the DROP rule for $ATT is gone and the REDIRECT stays"
else
  fail "after the unblock the DROP rule for $ATT is gone and the REDIRECT stays"
  { filter_rules; nat_rules; } | sed 's/^/      | /'
fi

# The banner through the redirect. Wait out the quiet period since ATT's last
# SYN first, so these connections start a fresh count and block nothing.
wake=$(add "$scan_end" "$BLOCK_SECONDS" 1)
while ! ge "$(now)" "$wake"; do sleep 0.2; done
tw_banner_bytes >"$scratch/banner.expected"
for port in 80 31337; do
  out=$run/banner.$port
  tw_in_att timeout 5 socat -u "TCP:$DEF:$port,bind=$ATT,connect-timeout=3" STDOUT >"$out" 2>"$out.err"
  if cmp -s "$scratch/banner.expected" "$out"; then
    pass "connection from $ATT to port $port gets exactly the 89 banner bytes and end of stream"
  else
    fail "connection from $ATT to port $port gets exactly the 89 banner bytes (got $(stat -c %s "$out") bytes)"
    od -c "$out" | head -n 8 | sed 's/^/      | /'
    sed 's/^/      | /' "$out.err"
  fi
done
if wait_for_line "$log" "Scan detected on port 31337 from $(re_ip "$ATT")$" 2 &&
   [[ $(about "$log" "$ATT" | sed -n '/^Unblocking IP/,$p' | grep -c "exceeded scan limit") -eq 0 ]]; then
  pass "the banner connections are logged as attempts and, after the quiet period, block nothing"
else
  fail "the banner connections are logged as attempts and, after the quiet period, block nothing"
  about "$log" "$ATT" | sed -n '/^Unblocking IP/,$p' | sed 's/^/      | /'
fi

# One unblock per block: wait one tick past the last unblock that is due.
wait_for_line "$run/stamped" "Unblocking IP: $(re_ip "$CONNECT")$" $((BLOCK_SECONDS + TICK_SECONDS + 2))
last_unblock=$(seen_at "$run/stamped" "Unblocking IP: $CONNECT")
[[ -n $last_unblock ]] || last_unblock=$(now)
settle=$(add "$last_unblock" "$TICK_SECONDS" 0.5)
while ! ge "$(now)" "$settle"; do sleep 0.2; done
for ip in $ATT $FIRST $CONNECT; do
  n=$(messages "$log" | grep -cxF "Unblocking IP: $ip")
  errs=$(messages "$log" | grep -cF "Error unblocking IP $ip:")
  if [[ $n -eq 1 && $errs -eq 0 ]]; then
    pass "exactly one \"Unblocking IP: $ip\" for its block, no undrop error"
  else
    fail "exactly one \"Unblocking IP: $ip\" for its block (got $n, $errs undrop errors)"
  fi
done

echo "-- ignored traffic"
filter_rules >"$run/filter.end"
nat_rules >"$run/nat.end"
# quiet IP NAME MIN-PACKETS: IP sent at least MIN-PACKETS segments, and left
# no line and no rule.
quiet() {
  local ip=$1 name=$2 min=$3 sent lines
  sent=$(packets_from "$pcap" "$ip")
  lines=$(about "$log" "$ip" | wc -l)
  if ((sent >= min && lines == 0)) && ! grep -qE -- "$(src_re "$ip")" "$run/filter.end" "$run/nat.end"; then
    pass "$name: $sent segments on the wire, no log line, no rule"
  else
    fail "$name: no log line, no rule ($sent segments on the wire, $lines lines)"
    about "$log" "$ip" | head -n 5 | sed 's/^/      | /'
    grep -hE -- "$(src_re "$ip")" "$run/filter.end" "$run/nat.end" | sed 's/^/      | /'
  fi
}
quiet "$WHITE" "nmap -sS from whitelisted $WHITE" 25
quiet "$SYNACK" "SYN-ACK segments (hping3 -SA) from $SYNACK" 8
quiet "$ACKONLY" "plain ACK segments (hping3 -A) from $ACKONLY" 8
ignored_sent=$(tcpdump -nn -t -r "$pcap" "ip and src host $IGNORED and tcp[tcpflags] & tcp-syn != 0 and dst port $IGNORED_PORT" 2>/dev/null | wc -l)
ignored_lines=$(about "$log" "$IGNORED" | grep -cE "on port $IGNORED_PORT ")
counted_lines=$(about "$log" "$IGNORED" | grep -c "^Scan detected")
if ((ignored_sent >= 8 && ignored_lines == 0 && counted_lines == MAX_ATTEMPTS)) &&
   ! about "$log" "$IGNORED" | has "exceeded" && ! grep -qE -- "$(src_re "$IGNORED")" "$run/filter.end" "$run/nat.end"; then
  pass "$ignored_sent SYNs to ignored port $IGNORED_PORT: no line, not counted ($MAX_ATTEMPTS later SYNs elsewhere did not block)"
else
  fail "SYNs to ignored port $IGNORED_PORT: no line, not counted"
  note "sent $ignored_sent, lines for the port $ignored_lines, other detections $counted_lines"
  about "$log" "$IGNORED" | head -n 8 | sed 's/^/      | /'
fi

echo "-- shutdown"
tw_in_att timeout 10 hping3 -q -S -a "$LAST" -p ++6000 -i u50000 -c $((MAX_ATTEMPTS + 1)) "$DEF" >/dev/null 2>&1
wait_for_line "$log" "IP $(re_ip "$LAST") will be unblocked at " 5
kill -INT "$tw_pid"
if wait_exit "$tw_pid" 10; then
  status=$exit_status
else
  status=timeout
  tw_stop "$tw_pid" KILL
fi
last_line=$(messages "$log" | tail -n 1)
if [[ $status == 0 && $last_line == "Stopping..." && ! -s $run/stderr ]]; then
  pass "SIGINT: \"Stopping...\" is the last line, exit status 0, nothing on standard error"
else
  fail "SIGINT: \"Stopping...\" and exit status 0 (status $status, last line \"$last_line\")"
  sed 's/^/      | /' "$run/stderr"
fi
if grep -qxF -- "$(drop_rule "$LAST")" <(filter_rules) &&
   [[ $(nat_rules | grep -cE -- "$(redirect_re "$(re_ip "$ATT")|$(re_ip "$FIRST")|$(re_ip "$CONNECT")|$(re_ip "$LAST")")") -ge 4 ]]; then
  pass "rules stay after the daemon ends: the pending block's DROP for $LAST and every REDIRECT"
else
  fail "rules stay after the daemon ends"
  { filter_rules; nat_rules; } | sed 's/^/      | /'
fi
tw_stop "$dump_pid" INT

if [[ $backend == nftables ]]; then
  if [[ $(tw_in_def iptables -S | grep -c -- '-s ') == 0 && $(tw_in_def iptables -t nat -S | grep -c -- '-s ') == 0 ]]; then
    pass "with the nftables backend no iptables rule was added"
  else
    fail "with the nftables backend no iptables rule was added"
    { tw_in_def iptables -S; tw_in_def iptables -t nat -S; } | sed 's/^/      | /'
  fi

  echo "-- table set-up failure"
  # A set of the daemon's name declared without timeouts: the declaration
  # fails, and without its table the daemon does not start.
  run=$scratch/nftfail
  mkdir -p "$run"
  write_config "$run" "$TW_VETH_DEF" "$MAX_ATTEMPTS" "  filePath: $run/tw.log"
  tw_in_def nft delete table ip ternwatch
  tw_in_def nft add table ip ternwatch \; add set ip ternwatch dropped '{ type ipv4_addr; }'
  start_daemon "$run"
  if wait_exit "$tw_pid" 10; then status=$exit_status; else status=timeout; tw_stop "$tw_pid" KILL; fi
  want="Firewall error: failed to set up nftables table ip ternwatch: Could not process rule: File exists"
  if [[ $status == 1 && $(messages "$run/tw.log" 2>/dev/null) == "$want" ]]; then
    pass "a foreign set in table ip ternwatch: \"$want\", exit status 1"
  else
    fail "a foreign set in table ip ternwatch: \"$want\" and exit status 1 (status $status)"
    sed 's/^/      | /' "$run/tw.log" "$run/stderr" 2>/dev/null
  fi

  echo "-- each drop element lasts its own block"
  # The kernel's timeout of each element, read back: the block's own
  # duration plus the 5 s tick and the 10 s margin, for a detected block,
  # one detected after a reload that lengthens blockDuration, and an
  # operator's --for, also over a block already in place.
  run=$scratch/nfttimeouts
  mkdir -p "$run"
  write_config "$run" "$TW_VETH_DEF" "$MAX_ATTEMPTS" "  filePath: $run/tw.log"
  ctl() { (cd "$run" && "$bin/Ternwatch" "$@") >"$run/ctl.out" 2>&1; }
  # timeout_is IP SECONDS: the element of IP has SECONDS (give or take one).
  timeout_is() {
    local got
    got=$(tw_drop_timeout "$TW_NS_DEF" "$1")
    tw_near "$2" "$got" 1 || { note "element timeout of $1: $got, expected $2"; return 1; }
  }
  # scan IP: one over the limit, and its block in place.
  scan() {
    tw_in_att timeout 10 hping3 -q -S -a "$1" -p ++7000 -i u20000 -c $((MAX_ATTEMPTS + 1)) "$DEF" >/dev/null 2>&1
    wait_for_line "$run/tw.log" "IP $(re_ip "$1") will be unblocked at " 10
  }
  T1=198.51.100.40 T2=198.51.100.41 T3=198.51.100.42
  tw_in_def nft delete table ip ternwatch 2>/dev/null
  start_daemon "$run"
  if wait_for_line "$run/tw.log" "Running\.\.\. Press Ctrl\+C to stop$" 10 && ready "$run/tw.log"; then
    scan "$T1"
    check "a detected block of ${BLOCK_SECONDS}s: its element lives $((BLOCK_SECONDS + 15)) s" timeout_is "$T1" $((BLOCK_SECONDS + 15))
    ctl --block "$T1" --for 2h
    check "--block --for 2h over that block in place replaces its element: 7215 s" timeout_is "$T1" 7215
    ctl --block "$T3" --for 2h
    check "--block --for 2h of a new address: 7215 s" timeout_is "$T3" 7215
    sed -i "s/^blockDuration: .*/blockDuration: 1h/" "$run/config.yaml"
    ctl --reload
    scan "$T2"
    check "after a reload to blockDuration 1h a detected block's element lives 3615 s" timeout_is "$T2" 3615
    ctl --block "$T2" --for 30m
    check "--block --for 30m shortens it to 1815 s" timeout_is "$T2" 1815
  else
    fail "daemon with the nftables backend started (for the element timeouts)"
    sed 's/^/      | /' "$run/tw.log" "$run/stderr" 2>/dev/null
  fi
  tw_stop "$tw_pid" INT

  echo "-- table deleted under the running daemon"
  run=$scratch/nftgone
  mkdir -p "$run"
  write_config "$run" "$TW_VETH_DEF" "$MAX_ATTEMPTS" "  filePath: $run/tw.log"
  tw_in_def nft delete table ip ternwatch
  start_daemon "$run"
  again="Firewall: nftables table ip ternwatch was missing; declared it again"
  if wait_for_line "$run/tw.log" "Running\.\.\. Press Ctrl\+C to stop$" 10; then
    tw_in_def nft delete table ip ternwatch
    # The next tick finds it gone; one more tick must not say it again.
    if wait_for_line "$run/tw.log" "$again$" $((TICK_SECONDS + 3)); then
      sleep $((TICK_SECONDS + 1))
      n=$(messages "$run/tw.log" | grep -cxF "$again")
      rule=$(tw_in_def nft list chain ip ternwatch input 2>/dev/null | grep -cF "ip saddr @dropped drop")
      if [[ $n == 1 && $rule == 1 ]]; then
        pass "table deleted while the daemon runs: declared again on the next tick, \"$again\" once"
      else
        fail "table deleted while the daemon runs: \"$again\" once ($n) and the input rule back ($rule)"
      fi
    else
      fail "table deleted while the daemon runs: \"$again\" within one tick"
      sed 's/^/      | /' "$run/tw.log"
    fi
  else
    fail "daemon with the nftables backend started (for the table deletion)"
    sed 's/^/      | /' "$run/tw.log" "$run/stderr" 2>/dev/null
  fi
  tw_stop "$tw_pid" INT
  tw_finish
fi

# --- Run B: a device that does not exist --------------------------------------

echo "-- capture failure"
run=$scratch/nodev
mkdir -p "$run"
nodev=twnodev$$
write_config "$run" "$nodev" "$MAX_ATTEMPTS" "  filePath: $run/tw.log"
start_daemon "$run"
if wait_exit "$tw_pid" 10; then status=$exit_status; else status=timeout; tw_stop "$tw_pid" KILL; fi
errline=$(messages "$run/tw.log" 2>/dev/null | grep "^Sniffer error: " | head -n 1)
if [[ $status == 1 && $errline == "Sniffer error: error opening device $nodev: "?* ]] &&
   messages "$run/tw.log" | has -xF "  Device: $nodev" && ! messages "$run/tw.log" | has -xF "Stopping..."; then
  pass "device $nodev: \"$errline\", exit status 1, no \"Stopping...\""
else
  fail "device $nodev: \"Sniffer error: error opening device $nodev: ...\" and exit status 1 (status $status)"
  sed 's/^/      | /' "$run/tw.log" "$run/stderr" 2>/dev/null
fi

# --- Run C: rotation under load -----------------------------------------------

echo "-- rotation"
run=$scratch/rotate
mkdir -p "$run/logs"
log=$run/logs/tw.log
limit=1048576
write_config "$run" "$TW_VETH_DEF" 100000000 "  filePath: $log
  maxSizeMB: 1
  backups: 2
  compressBackups: true"
start_daemon "$run"
if wait_for_line "$log" "Running\.\.\. Press" 10 && ready "$log"; then
  # Bursts of SYNs from 240.0.0.0/4, 32 sources at a time, until the oldest
  # lines of the run have been dropped at least once: that takes three
  # rotations with two backups. At most 8 bursts.
  for ((burst = 0; burst < 8; burst++)); do
    pids=()
    for ((i = 1; i <= 32; i++)); do
      tw_in_att timeout 20 hping3 -q -S -a "240.$((burst + 1)).0.$i" -p ++1 -i u200 -c 1500 "$DEF" >/dev/null 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
    # Let the daemon drain what it has queued.
    prev=-1
    for ((i = 0; i < 50; i++)); do
      size=$(cat "$run/logs/"* 2>/dev/null | wc -c)
      [[ $size == "$prev" ]] && break
      prev=$size
      sleep 0.2
    done
    if [[ -e $log.2.gz ]] && ! zcat -f "$log.2.gz" "$log.1" "$log" 2>/dev/null | has "Starting port scan detection"; then
      break
    fi
  done
  echo "      ($((burst + 1)) bursts of 48000 SYNs)"
else
  fail "rotation run: Ternwatch starts"
fi
kill -INT "$tw_pid"
wait_exit "$tw_pid" 10 || tw_stop "$tw_pid" KILL

files=$(cd "$run/logs" && ls | sort | tr '\n' ' ')
if [[ $files == "tw.log tw.log.1 tw.log.2.gz " ]]; then
  pass "with backups 2 and compression: exactly tw.log, tw.log.1, tw.log.2.gz"
else
  fail "with backups 2 and compression: exactly tw.log, tw.log.1, tw.log.2.gz (found: $files)"
fi
if ! zcat -f "$log.2.gz" "$log.1" "$log" 2>/dev/null | has "Starting port scan detection"; then
  pass "the oldest backup was dropped at least once (the start-up lines are gone)"
else
  fail "the oldest backup was dropped at least once (the start-up lines are still there)"
fi
header=$(head -c 10 "$log.2.gz" 2>/dev/null | od -An -tx1 | tr -d ' \n')
plain2=$(zcat "$log.2.gz" 2>/dev/null | wc -c)
size1=$(stat -c %s "$log.1" 2>/dev/null || echo 0)
size0=$(stat -c %s "$log" 2>/dev/null || echo 0)
if gzip -t "$log.2.gz" 2>/dev/null && [[ $header == 1f8b08000000000000ff ]]; then
  pass "tw.log.2.gz is one valid gzip member (header $header)"
else
  fail "tw.log.2.gz is one valid gzip member (header $header)"
fi
# A file is rotated before the first write that finds it at the limit, so each
# backup holds between the limit and the limit plus one line.
if ((plain2 >= limit && plain2 < limit + 200 && size1 >= limit && size1 < limit + 200 && size0 < limit + 200)); then
  pass "backups hold [limit, limit + one line) bytes: .1 $size1, .2.gz $plain2 unpacked; live $size0"
else
  fail "backups hold [limit, limit + one line) bytes: .1 $size1, .2.gz $plain2 unpacked; live $size0"
fi
bad=$(zcat -f "$log.2.gz" "$log.1" "$log" | grep -cvE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] (Scan detected on port [0-9]+ from 240\.[0-9]+\.0\.[0-9]+|Stopping\.\.\.)$')
sources=$(zcat -f "$log.2.gz" "$log.1" "$log" | sed -nE 's/.* from (240\.[0-9.]+)$/\1/p' | sort -u | wc -l)
ends_ok=1
for f in "$log.1" "$log"; do
  [[ -s $f && $(tail -c 1 "$f" | od -An -tx1 | tr -d ' ') == 0a ]] || ends_ok=0
done
[[ $(zcat "$log.2.gz" | tail -c 1 | od -An -tx1 | tr -d ' ') == 0a ]] || ends_ok=0
if ((bad == 0 && ends_ok == 1 && sources >= 32)); then
  pass "every line in the live file and the backups is whole ($sources distinct sources)"
else
  fail "every line in the live file and the backups is whole ($bad bad lines, whole endings $ends_ok, $sources sources)"
  zcat -f "$log.2.gz" "$log.1" "$log" | grep -vE '^\[[0-9 :-]{19}\] (Scan detected on port [0-9]+ from 240\.[0-9.]+|Stopping\.\.\.)$' |
    head -n 5 | sed 's/^/      | /'
fi

tw_finish
