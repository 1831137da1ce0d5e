#!/usr/bin/env bash
# IPv6 scans end to end: Ternwatch and ternbell in a defender namespace,
# nmap -6 -sS and socat from IPv6 sources in an attacker namespace, real
# sudo, ip6tables and nft inside the defender namespace. Six runs of the
# daemon, one after the other, on one link:
#   off       ipv6 absent: an IPv6 scan leaves no line and no rule, and its
#             SYNs stay in the kernel
#   iptables  ipv6: true: a scan is detected from its address and blocked as
#             its /64 through ip6tables; once the drop ends the redirect
#             brings the scanner ternbell's banner; a source inside
#             whitelistedNetworks is never counted (its SYNs stay in the
#             kernel); a /64 that holds a whitelisted address is blocked per
#             address (/128) and the whitelisted address still gets through
#   nftables  ipv6: true with the sets backend: the /64 read back from the
#             kernel's set, and another address of that /64 dropped too
#   v6nets-nft, v6nets-ipt  networkBlocks (after: 3) with each backend:
#             three /64s of one /48 blocked lead to the /48's block, one
#             entry (an interval element in dropped_nets; one CIDR rule),
#             which drops a fourth /64 of it that never scanned
# Prints one line per check ("PASS: ..." / "FAIL: ...") and ends with
# "N passed, M failed".
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory (logs, pcap, configs) for a look after the run.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
# shellcheck source=../../scripts/lib/daemon_log.sh
source "$src/scripts/lib/daemon_log.sh"

tw_require_tools ip ip6tables iptables nft sudo nmap hping3 socat tcpdump timeout
for prog in Ternwatch ternbell; do
  [[ -x $bin/$prog ]] || { fail "$bin/$prog is built"; tw_finish; }
done

# --- World --------------------------------------------------------------------

DEF6=$TW_DEF_ADDR6
CONTROL=$TW_ATT_ADDR6      # outside every prefix below: a connection that works
OFF=2001:db8:4:4::5        # scans the daemon with ipv6 absent
SCAN=2001:db8:1:2::5       # nmap -6 -sS, then the banner client (ip6tables)
SCAN_UNIT=2001:db8:1:2::/64
WHITE_NET=2001:db8:5::/48
WHITE=2001:db8:5:1::7      # inside WHITE_NET
PER=2001:db8:3:4::5        # its /64 holds WHITE_IP: blocked per address
PER_UNIT=$PER/128
WHITE_IP=2001:db8:3:4::99  # in whitelistedIPs
SETS=2001:db8:2:2::5       # nmap -6 -sS with the sets backend
SETS_UNIT=2001:db8:2:2::/64
NEIGHBOUR=2001:db8:2:2::6  # never scans; inside SETS_UNIT
# The networkBlocks runs' sources: three /64s of 2001:db8:7::/48 and of
# 2001:db8:8::/48 each, and a fourth of each that never scans.
NET_SOURCES=()
for n in 7 8; do NET_SOURCES+=(2001:db8:$n:1::5 2001:db8:$n:2::5 2001:db8:$n:3::5 2001:db8:$n:99::5); done
PROBE=198.51.100.30        # readiness probes (IPv4, hping3)
# Three SYNs each, under the limit, before and after a reading of the count
# of packets the kernel filter passed.
COUNTED=(198.51.100.31 198.51.100.32 198.51.100.33 198.51.100.34)
MAX_ATTEMPTS=3
BLOCK_SECONDS=10
TICK_SECONDS=5

# The decision line of PER, counted per address because its /64 holds a
# whitelisted address: it names the /128 and says why. The one place to
# adjust when that wording changes.
PER_DECISION="IP $PER_UNIT exceeded scan limit ($MAX_ATTEMPTS attempts), blocking for 0 minutes (per address: 2001:db8:3:4::/64 holds a whitelisted address or network)"

tw_e2e_scratch tw-ipv6

note() { printf '      %s\n' "$@"; }
now() { date +%s.%N; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
add() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.3f", s }' "$@"; }
# grep that reads all of its input (with -q a writer ahead of it would die
# of SIGPIPE, which pipefail reports).
has() { grep "$@" >/dev/null; }
wait_for_line() { tw_wait_for "$3" has_line "$1" "$2"; }

if ! tw_world_up "6$$" || ! tw_world_ipv6; then
  fail "network namespaces set up with IPv6 on the link"
  tw_finish
fi
for a in $OFF $SCAN $WHITE $PER $WHITE_IP $SETS $NEIGHBOUR $PROBE "${COUNTED[@]}" "${NET_SOURCES[@]}"; do
  tw_world_add_attacker_addr "$a" || { fail "attacker address $a"; tw_finish; }
done

# The defender's IPv6 rules as ip6tables -S prints them.
filter6() { tw_in_def ip6tables -S INPUT 2>&1; }
nat6() { tw_in_def ip6tables -t nat -S PREROUTING 2>&1; }
drop6_rule() { printf -- '-A INPUT -s %s -j DROP' "$1"; }
redirect6_rule() { printf -- '-A PREROUTING -s %s -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999' "$1"; }
# drop6_gone UNIT: INPUT is listed and holds no drop of UNIT.
drop6_gone() {
  local rules
  rules=$(filter6) || return 1
  ! grep -qxF -- "$(drop6_rule "$1")" <<<"$rules"
}
# set6 SET: the prefixes in one of the sets of table ip6 ternwatch, one a
# line (nft shows a /128 as the bare address).
set6() {
  tw_in_def nft list set ip6 ternwatch "$1" 2>/dev/null | grep -oE '[0-9a-f]*:[0-9a-f:]+(/[0-9]+)?' |
    sed -E '/\//!s/$/\/128/'
}
# no_rule_for TEXT: no IPv6 rule and no element of the ip6 table names TEXT
# (a fixed text, such as the start of an address).
# The listing is taken first: with pipefail, a pipe from it would fail
# whenever the ip6 table is missing (as with iptables), whatever grep found.
no_rule_for() {
  local rules
  rules=$(filter6 && nat6) || return 1
  rules+=$(set6 dropped; set6 redirected)
  ! has -F -- "$1" <<<"$rules"
}
# mentions LOG TEXT: some line of LOG names a source or a unit that starts
# with the fixed TEXT (the configuration block's lists are not such lines).
mentions() { messages "$1" | has -F -e "from $2" -e "IP $2" -e "IP: $2"; }

# about LOG SOURCE UNIT: the lines about SOURCE (its detections) and UNIT
# (the decisions and steps that name it).
about() {
  messages "$1" | grep -E -- "^Scan detected on port [0-9]+ from $2\$|IP:? $3( |\$)"
}
# letters LOG SOURCE UNIT: those lines up to the first unblock, one letter
# each (block_letters in daemon_log.sh).
letters() { about "$1" "$2" "$3" | block_letters "$3" "$MAX_ATTEMPTS" 0 stop "$2"; }

# scan6 SOURCE OUT: nmap -6 -sS of ports 1-25 of the defender from SOURCE.
scan6() {
  tw_in_att timeout 40 nmap -6 -n -Pn -sS -T4 --max-retries 1 --host-timeout 20s -e "$TW_VETH_ATT" -S "$1" \
    -p 1-25 "$DEF6" >"$2" 2>&1
}
# reached OUT: nmap's scan got the defender's answers (all 25 ports closed),
# so its SYNs were on the link.
reached() {
  [[ $(grep -cE '^[0-9]+/tcp +closed ' "$1") == 25 ]] || has -E '^Not shown: 25 closed tcp ports' "$1"
}

# captured: the daemon's count of packets its kernel filter passed, once
# two readings 0.3 s apart agree (the reader refreshes it every 0.25 s at
# most, and before it sleeps).
captured() {
  local a b i
  b=$(metric)
  for ((i = 0; i < 20; i++)); do
    sleep 0.3
    a=$b
    b=$(metric)
    [[ -n $b && $a == "$b" ]] && break
  done
  printf '%s' "$b"
}
metric() {
  "$bin/Ternwatch" --metrics --socket "$run/control.sock" 2>/dev/null |
    awk '$1 == "ternwatch_captured_packets_total" { print $2 }'
}
# probe_three ADDRESS: three SYNs from ADDRESS (under the limit), logged.
probe_three() {
  tw_in_att timeout 20 hping3 -q -S -a "$1" -p ++2000 -i u10000 -c 3 "$TW_DEF_ADDR" >/dev/null 2>&1
  tw_wait_for 10 eval '(( $(messages "$log" | grep -c "from $(re_ip "$1")$") == 3 ))'
}
# filtered_out N SOURCE OUT: nmap -6 -sS from SOURCE between the Nth and the
# next probe_three; the kernel filter kept its SYNs out when the count grew
# by the second probe's 3 only.
filtered_out() {
  local c0 c1
  probe_three "${COUNTED[$1]}"
  c0=$(captured)
  scan6 "$2" "$3"
  probe_three "${COUNTED[$1 + 1]}"
  c1=$(captured)
  check_eq "nmap -6 -sS from $2: the kernel filter kept its SYNs out (the capture's count grew by the next probe's 3 only)" \
    "$((c0 + 3))" "${c1:-none}"
}

# banner6 FROM PORT OUT: a TCP connection from FROM to the defender's PORT,
# what it read in OUT; fails when the connection does not open within 3 s.
banner6() {
  tw_in_att timeout 6 socat -u "TCP6:[$DEF6]:$2,bind=[$1],connect-timeout=3" STDOUT >"$3" 2>"$3.err"
}
tw_banner_bytes >"$scratch/banner.expected"
got_banner() { cmp -s "$scratch/banner.expected" "$1"; }

# syn_ports6 PCAP SOURCE: destination ports of the connection attempts
# (SYN set, ACK clear) SOURCE sent straight over TCP, in arrival order.
syn_ports6() {
  tcpdump -nn -t -r "$1" "ip6 and src host $2 and ip6[6] == 6 and ip6[53] & 0x12 == 0x02" 2>/dev/null |
    awk '{ n = split($4, f, "."); sub(/:$/, "", f[n]); print f[n] }'
}

# start RUN FIREWALL [LINE...]: the daemon of run RUN ($scratch/RUN, its
# config.yaml from the lines given), capturing once an IPv4 probe SYN is
# logged. Sets run, log and tw_pid.
start() {
  run=$scratch/$1
  log=$run/tw.log
  mkdir -p "$run"
  {
    printf 'blockDuration: %ss\nmaxScanAttempts: %d\ndevice: "%s"\nfirewall: %s\n' \
      "$BLOCK_SECONDS" "$MAX_ATTEMPTS" "$TW_VETH_DEF" "$2"
    printf 'controlSocket: %s/control.sock\nlogging:\n  filePath: %s\n' "$run" "$log"
    (($# > 2)) && printf '%s\n' "${@:3}"
  } >"$run/config.yaml"
  tw_spawn tw_pid "$TW_NS_DEF" "$run" "$run/stdout" "$run/stderr" "$bin/Ternwatch"
  if wait_for_line "$log" "Running\.\.\. Press Ctrl\+C to stop$" 10 && probe_seen 7; then
    pass "$1: Ternwatch runs and captures on $TW_VETH_DEF"
    return 0
  fi
  fail "$1: Ternwatch runs and captures on $TW_VETH_DEF"
  tail -n 20 "$run/stderr" "$log" 2>/dev/null | sed 's/^/      | /'
  return 1
}
# probe_seen FIRST-PORT: one SYN from PROBE at a time, to FIRST-PORT and up
# (30 tries), until one is logged.
probe_seen() {
  local port
  for ((port = $1; port < $1 + 30; port++)); do
    tw_in_att timeout 5 hping3 -q -S -a "$PROBE" -p "$port" -c 1 "$TW_DEF_ADDR" >/dev/null 2>&1
    wait_for_line "$log" "Scan detected on port $port from $(re_ip "$PROBE")$" 0.5 && return 0
    kill -0 "$tw_pid" 2>/dev/null || return 1
  done
  return 1
}
# stop: SIGINT, as an operator's Ctrl+C; the daemon ends with status 0 and
# has written nothing on standard error.
stop() {
  local i status
  kill -INT "$tw_pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$tw_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$tw_pid" 2>/dev/null && tw_stop "$tw_pid" KILL
  wait "$tw_pid"
  status=$?
  check_eq "$(basename "$run"): SIGINT ends the daemon with status 0, nothing on standard error" \
    "0 0" "$status $(stat -c %s "$run/stderr")"
}

# --- Run off: ipv6 absent -----------------------------------------------------

echo "-- ipv6 absent"
if start off iptables; then
  filtered_out 0 "$OFF" "$run/nmap.out"
  check "nmap -6 -sS from $OFF reached the defender (25 ports closed)" reached "$run/nmap.out"
  check "... and leaves no line" eval '! mentions "$log" "2001:db8:4:4:"'
  check "... and no rule" no_rule_for "2001:db8:4:4:"
  stop
fi

# --- Run iptables: ipv6: true through ip6tables -------------------------------

echo "-- ipv6: true, firewall iptables"
pcap=$scratch/wire.pcap
tw_spawn bell_pid "$TW_NS_DEF" "$scratch" "$scratch/ternbell.out" "$scratch/ternbell.err" "$bin/ternbell"
# Headers only, and a larger buffer: in immediate mode the ring's slots are
# sized by the snapshot length, and at the default one the kernel dropped
# 18 of 195 packets (SYNs of the scan) while tcpdump waited for a CPU.
tw_spawn dump_pid "$TW_NS_DEF" "$scratch" "$scratch/tcpdump.out" "$scratch/tcpdump.err" \
  tcpdump -i "$TW_VETH_DEF" --immediate-mode -s 160 -B 4096 -nn -U -w "$pcap" ip6
wait_for_line "$scratch/tcpdump.err" "listening on" 10 || note "tcpdump did not start"
tw_wait_for 10 eval 'tw_in_def ss -Hltn "sport = :9999" | has .' || note "ternbell did not listen on 9999"
if start v6iptables iptables "ipv6: true" "whitelistedIPs: [\"$WHITE_IP\"]" "whitelistedNetworks: [$WHITE_NET]"; then
  filtered_out 2 "$WHITE" "$run/nmap-white.out"

  scan6 "$SCAN" "$run/nmap-scan.out"
  scan_end=$(now)
  # "Blocking IP" comes before its commands; the unblock time ends the step.
  wait_for_line "$log" "IP $SCAN_UNIT will be unblocked at " 10
  filter6 >"$run/filter.scan"
  nat6 >"$run/nat.scan"

  scan6 "$PER" "$run/nmap-per.out"
  wait_for_line "$log" "IP $PER_UNIT will be unblocked at " 10
  filter6 >"$run/filter.per"
  banner6 "$WHITE_IP" 9999 "$run/banner.white"
  white_ok=$?
  filter6 >"$run/filter.per.after"

  echo "-- a scan over IPv6, blocked as its /64"
  # Either side may still be writing (tcpdump on a busy machine lags).
  same_syns() {
    seen=$(syn_ports6 "$pcap" "$SCAN" | tr '\n' ' ')
    logged=$(messages "$log" | sed -nE "s/^Scan detected on port ([0-9]+) from $SCAN\$/\1/p" | tr '\n' ' ')
    [[ -n $seen && $seen == "$logged" ]]
  }
  if tw_wait_for 10 same_syns; then
    pass "one \"Scan detected ... from $SCAN\" line per SYN on the wire, same ports, same order ($(wc -w <<<"$seen") SYNs)"
  else
    fail "one \"Scan detected ... from $SCAN\" line per SYN on the wire"
    note "on the wire: $seen" "in the log:  $logged"
  fi
  seq=$(letters "$log" "$SCAN" "$SCAN_UNIT")
  want="^$(printf 'D%.0s' $(seq 0 "$MAX_ATTEMPTS"))ERBW(DEAW)*(U|$)"
  if [[ $seq =~ $want ]]; then
    pass "decision on attempt $((MAX_ATTEMPTS + 1)) names $SCAN_UNIT, then redirect, block, unblock time ($seq)"
  else
    fail "decision on attempt $((MAX_ATTEMPTS + 1)) names $SCAN_UNIT, then redirect, block, unblock time"
    note "line letters: $seq (want $want)"
    about "$log" "$SCAN" "$SCAN_UNIT" | head -n 12 | sed 's/^/      | /'
  fi
  check "\"Blocking IP: $SCAN_UNIT\" is logged" eval 'messages "$log" | has -xF "Blocking IP: $SCAN_UNIT"'
  if grep -qxF -- "$(drop6_rule "$SCAN_UNIT")" "$run/filter.scan" &&
     grep -qxF -- "$(redirect6_rule "$SCAN_UNIT")" "$run/nat.scan"; then
    pass "ip6tables -S: INPUT DROP and nat REDIRECT to 9999 of $SCAN_UNIT"
  else
    fail "ip6tables -S: INPUT DROP and nat REDIRECT to 9999 of $SCAN_UNIT"
    sed 's/^/      | /' "$run/filter.scan" "$run/nat.scan"
  fi
  check "no IPv4 rule was added for it" eval '! has -e "-s " <<<"$(tw_in_def iptables -S; tw_in_def iptables -t nat -S)"'

  # The drop ends on the first tick at or after the unblock time; the
  # redirect stays.
  wait_for_line "$log" "Unblocking IP: $SCAN_UNIT$" $((BLOCK_SECONDS + TICK_SECONDS + 20))
  tw_wait_for 3 drop6_gone "$SCAN_UNIT"
  if messages "$log" | has -xF "Unblocking IP: $SCAN_UNIT" &&
     drop6_gone "$SCAN_UNIT" && nat6 | has -xF -- "$(redirect6_rule "$SCAN_UNIT")"; then
    pass "\"Unblocking IP: $SCAN_UNIT\": its DROP is gone, its REDIRECT stays"
  else
    fail "\"Unblocking IP: $SCAN_UNIT\": its DROP is gone, its REDIRECT stays"
    { filter6; nat6; } | sed 's/^/      | /'
  fi
  # Past the quiet period since the scan's last SYN this connection starts
  # a fresh count and blocks nothing.
  wake=$(add "$scan_end" "$BLOCK_SECONDS" 1)
  while ! ge "$(now)" "$wake"; do sleep 0.2; done
  banner6 "$SCAN" 80 "$run/banner.scan"
  if got_banner "$run/banner.scan"; then
    pass "$SCAN's connection to port 80 is redirected: exactly the 89 banner bytes from ternbell"
  else
    fail "$SCAN's connection to port 80 is redirected to ternbell (got $(stat -c %s "$run/banner.scan") bytes)"
    sed 's/^/      | /' "$run/banner.scan.err"
  fi

  echo "-- a source inside whitelistedNetworks"
  check "nmap -6 -sS from $WHITE reached the defender (25 ports closed)" reached "$run/nmap-white.out"
  check "... and leaves no line" eval '! mentions "$log" "2001:db8:5:"'
  check "... and no rule" no_rule_for "2001:db8:5:"

  echo "-- a /64 that holds a whitelisted address: per address"
  check "\"Blocking IP: $PER_UNIT\": $PER is blocked as its /128" \
    eval 'messages "$log" | has -xF "Blocking IP: $PER_UNIT"'
  check "the decision line says it is counted per address: \"$PER_DECISION\"" \
    eval 'messages "$log" | has -xF -- "$PER_DECISION"'
  if grep -qxF -- "$(drop6_rule "$PER_UNIT")" "$run/filter.per" && ! has -F 2001:db8:3:4::/64 "$run/filter.per"; then
    pass "ip6tables -S: the INPUT DROP is of $PER_UNIT, none of its /64"
  else
    fail "ip6tables -S: the INPUT DROP is of $PER_UNIT, none of its /64"
    sed 's/^/      | /' "$run/filter.per"
  fi
  if ((white_ok == 0)) && got_banner "$run/banner.white" &&
     grep -qxF -- "$(drop6_rule "$PER_UNIT")" "$run/filter.per.after"; then
    pass "while $PER is dropped, whitelisted $WHITE_IP in its /64 still connects (ternbell's banner on 9999)"
  else
    fail "while $PER is dropped, whitelisted $WHITE_IP in its /64 still connects"
    sed 's/^/      | /' "$run/banner.white.err" "$run/filter.per.after"
  fi
  check "... and is never counted" eval '! mentions "$log" "$WHITE_IP"'
  stop
fi
tw_stop "$dump_pid" INT

# --- Run nftables: ipv6: true with the sets backend ---------------------------

echo "-- ipv6: true, firewall nftables"
if start v6nftables nftables "ipv6: true"; then
  scan6 "$SETS" "$run/nmap-sets.out"
  wait_for_line "$log" "IP $SETS_UNIT will be unblocked at " 10
  set6 dropped >"$run/dropped"
  set6 redirected >"$run/redirected"
  check "\"Blocking IP: $SETS_UNIT\" is logged" eval 'messages "$log" | has -xF "Blocking IP: $SETS_UNIT"'
  if grep -qxF "$SETS_UNIT" "$run/dropped" && grep -qxF "$SETS_UNIT" "$run/redirected"; then
    pass "nft list set ip6 ternwatch: $SETS_UNIT in both dropped and redirected"
  else
    fail "nft list set ip6 ternwatch: $SETS_UNIT in both dropped and redirected"
    tw_in_def nft list table ip6 ternwatch 2>&1 | sed 's/^/      | /'
  fi
  banner6 "$NEIGHBOUR" 9999 "$run/banner.neighbour"
  neighbour=$?
  banner6 "$CONTROL" 9999 "$run/banner.control"
  if ((neighbour != 0)) && [[ ! -s $run/banner.neighbour ]] && got_banner "$run/banner.control" &&
     set6 dropped | has -xF "$SETS_UNIT"; then
    pass "$NEIGHBOUR, which never scanned, is dropped with its /64 (its connection fails; $CONTROL's gets the banner)"
  else
    fail "$NEIGHBOUR, which never scanned, is dropped with its /64 (status $neighbour)"
    sed 's/^/      | /' "$run/banner.neighbour.err" "$run/banner.control.err"
  fi
  stop
fi

# --- Runs v6nets: networkBlocks over IPv6 prefixes, each backend -----------

# nets_run NAME FIREWALL N: three /64s of 2001:db8:N::/48 scan and are
# blocked; the /48 is blocked as one entry, and a fourth /64 of it that
# never scanned cannot connect. Each run has a /48 of its own, so that
# what one backend left in the kernel decides nothing of the next.
nets_run() {
  local members=(2001:db8:$3:1::5 2001:db8:$3:2::5 2001:db8:$3:3::5) net=2001:db8:$3::/48 neighbour=2001:db8:$3:99::5
  echo "-- ipv6: true, networkBlocks, firewall $2"
  start "$1" "$2" "ipv6: true" "networkBlocks:" "  after: ${#members[@]}" "  within: 10m" || return
  local m
  for m in "${members[@]}"; do scan6 "$m" "$run/nmap-$m.out"; done
  check "$1: the /48 of ${#members[@]} blocked /64s is blocked: one decision line" wait_for_line "$log" \
    "Network $net had ${#members[@]} of its sources blocked within 10m, blocking it for 0 minutes$" 10
  wait_for_line "$log" "IP $net will be unblocked at " 5
  check "$1: no firewall error" eval '! messages "$log" | has -E "^Error (redirecting|blocking)"'
  if [[ $2 == nftables ]]; then
    check "$1: nft list set ip6 ternwatch dropped_nets: $net, one element" eval '[[ $(set6 dropped_nets) == "$net" ]]'
    check "$1: ... and the dropped set holds no /48" eval '! set6 dropped | has -F /48'
  else
    check "$1: one INPUT DROP rule for $net" eval '(( $(filter6 | grep -cxF -- "-A INPUT -s $net -j DROP") == 1 ))'
  fi
  banner6 "$neighbour" 9999 "$run/banner.neighbour"
  local status=$?
  banner6 "$CONTROL" 9999 "$run/banner.control"
  check "$1: $neighbour, which never scanned, is dropped with the /48 ($CONTROL's connection gets the banner)" eval \
    '((status != 0)) && [[ ! -s $run/banner.neighbour ]] && got_banner "$run/banner.control"'
  stop
}
nets_run v6nets-nft nftables 7
nets_run v6nets-ipt iptables 8

tw_finish
