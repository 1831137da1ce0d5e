#!/usr/bin/env bash
# The daemon with the nftables sets backend under what Ternwatch-nft.service
# takes away that setpriv can take too (its capability bounding set and
# no_new_privs, read from the unit), in a defender namespace with a
# redis-server of its own and an attacker namespace. Checks: once the reader
# runs, every thread of the daemon holds CAP_NET_ADMIN and CAP_KILL alone
# (effective, permitted, bounding), nothing inheritable or ambient, and
# no_new_privs; an nmap scan is blocked; --status, --block, --unblock and
# --reload work; the table deleted under it is declared again; the fleet
# host reconnects to a restarted redis-server; a reload into a new directory
# rotates with gzip backups there; a reload into a directory only
# CAP_DAC_OVERRIDE could write is refused with its reason; a reader stopped
# from outside is ended by the daemon, which then exits; SIGINT stops it
# cleanly; a start without CAP_KILL ends with a clear error. The whole run is traced (strace -f), and every system call
# the daemon and its reader made must be one the unit's SystemCallFilter
# allows.
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
bin=$bin/Ternwatch
# shellcheck source=../../scripts/lib/unit_limits.sh
source "$src/scripts/lib/unit_limits.sh"

tw_require_tools ip nft nmap hping3 redis-server redis-cli setpriv strace systemd-analyze gzip timeout
[[ -x $bin ]] || { fail "$bin is built"; tw_finish; }

unit=$src/scripts/systemd/Ternwatch-nft.service.in
tw_unit_setpriv "$unit" || { fail "Ternwatch-nft.service names a capability bounding set"; tw_finish; }
limits=("${TW_UNIT_SETPRIV[@]}")

ATT=$TW_ATT_ADDR       # nmap -sS at the defender
HAND=198.51.100.50     # blocked and unblocked by hand
LINES=198.51.100.51    # SYNs that fill the rotated log
# CAP_KILL (5) and CAP_NET_ADMIN (12).
KEPT=0000000000001020

tw_e2e_scratch tw-lp

tw_world_up "lp$$" || { fail "network namespaces set up"; tw_finish; }
tw_world_add_attacker_addr "$LINES"

log=$scratch/tw.log
messages() { sed -E 's/^\[[^]]*\] //' "$@" 2>/dev/null; }
logged() { messages "$log" | grep -qE -- "$1"; }
count_lines() { messages "$log" | grep -cE -- "$1"; }
dropped() { tw_in_def nft list set ip ternwatch dropped 2>/dev/null | grep -qw -- "$1"; }
ctl() { "$bin" --socket "$scratch/control.sock" "$@" >"$scratch/ctl.out" 2>"$scratch/ctl.err"; }
tw_on_fail() { echo "      --- log tail"; messages "$log" | tail -n 8 | sed 's/^/      | /'; }

write_config() { # write_config LOGFILE MAXSIZE COMPRESS
  cat >"$scratch/config.yaml" <<EOF
blockDuration: 2m
maxScanAttempts: 4
device: "$TW_VETH_DEF"
firewall: nftables
controlSocket: $scratch/control.sock
logging:
  filePath: $1
  maxSizeMB: $2
  backups: 3
  compressBackups: $3
fleet:
  redis: "127.0.0.1:6379"
  name: lp1
EOF
}
write_config "$log" 10 false

start_redis() {
  tw_spawn redis_pid "$TW_NS_DEF" "$scratch" "$scratch/redis.out" "$scratch/redis.err" \
    redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no --daemonize no --dir "$scratch"
  tw_wait_for 10 eval 'tw_in_def redis-cli ping >/dev/null 2>&1'
}
start_redis || { fail "redis-server starts in the defender namespace"; tw_finish; }

# strace stays outside the limits; the daemon and its reader are traced.
tw_spawn tracer "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" \
  strace -f -qq -o "$scratch/trace" "${limits[@]}" "$bin"
daemon_pid() { ps -o pid=,comm= --ppid "$tracer" | awk '$2 == "Ternwatch" { print $1; exit }'; }
reader_pid() { ps -o pid=,comm= --ppid "$daemon" | awk '$2 == "Ternwatch" { print $1; exit }'; }
running() { logged '^Running\.\.\. Press Ctrl\+C to stop$' && logged '^Connected to redis at 127\.0\.0\.1:6379 as fleet host lp1$'; }
if ! tw_wait_for 30 running; then
  fail "the daemon runs under ${limits[*]} and connects to Redis"
  cat "$scratch/stderr" | tail -n 5 | sed 's/^/      | /'
  tw_finish
fi
pass "the daemon runs under ${limits[*]} and connects to Redis"
daemon=$(daemon_pid)
reader=$(reader_pid)

echo "-- privileges"
task_status() { # every thread: its name and capability lines, one line each
  local t
  for t in /proc/"$daemon"/task/*; do
    grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' "$t/status" | tr -s '\t\n' '  '
    echo
  done
}
want="CapInh: 0000000000000000 CapPrm: $KEPT CapEff: $KEPT CapBnd: $KEPT CapAmb: 0000000000000000 NoNewPrivs: 1 "
threads=$(ls /proc/"$daemon"/task | wc -l)
bad=$(task_status | grep -vxF -- "$want")
if [[ $threads -ge 3 && -z $bad ]]; then
  pass "all $threads threads: CapEff, CapPrm and CapBnd hold CAP_NET_ADMIN and CAP_KILL only, NoNewPrivs 1"
else
  fail "every thread holds CAP_NET_ADMIN and CAP_KILL only, NoNewPrivs 1 ($threads threads)"
  printf '%s\n' "$bad" | sed 's/^/      | /'
fi
check_eq "the reader holds nothing" "CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1 " \
  "$(grep -E '^(CapEff|CapBnd|NoNewPrivs):' "/proc/$reader/status" 2>/dev/null | tr -s '\t\n' '  ')"

echo "-- a scan, the operator's commands, the table, Redis"
tw_in_att timeout 60 nmap -n -Pn -sS -T4 --max-retries 1 -p 1-100 "$TW_DEF_ADDR" >"$scratch/nmap.out" 2>&1
check "nmap -sS from $ATT: $ATT is in the drop set" tw_wait_for 10 dropped "$ATT"
check "--status answers, listing $ATT" eval 'ctl --status && grep -q "firewall: nftables" "$scratch/ctl.out" &&
                                             grep -qw "$ATT" "$scratch/ctl.out"'
check "--block $HAND: in the drop set" eval 'ctl --block "$HAND" --for 5m && dropped "$HAND"'
check "--unblock $HAND: gone from the drop set" eval 'ctl --unblock "$HAND" && ! dropped "$HAND"'
check "--reload answers" eval 'ctl --reload && grep -qx "configuration reloaded" "$scratch/ctl.out"'
tw_in_def nft delete table ip ternwatch
check "the table deleted under it is declared again on a tick" \
  tw_wait_for 12 logged '^Firewall: nftables table ip ternwatch was missing; declared it again$'
tw_stop "$redis_pid" KILL
wait "$redis_pid" 2>/dev/null
check "Redis killed: the host says it cannot reach it" tw_wait_for 10 logged '^Cannot reach redis at 127\.0\.0\.1:6379: '
start_redis || fail "redis-server starts again"
reconnected() { [[ $(count_lines '^Connected to redis at 127\.0\.0\.1:6379 as fleet host lp1$') == 2 ]]; }
check "... and reconnects to the restarted redis-server" tw_wait_for 15 reconnected
republished() { tw_in_def redis-cli HKEYS ternwatch:blocks | grep -qxF "$ATT"; }
check "... and publishes its block of $ATT there again" tw_wait_for 10 republished

echo "-- log rotation"
# Into a directory that does not exist yet, rotating before every line.
rotated=$scratch/rotated/tw.log
write_config "$rotated" -1 true
check "--reload to $rotated, rotating every line, with gzip backups" ctl --reload
for port in $(seq 20 40); do
  tw_in_att timeout 5 hping3 -q -S -a "$LINES" -p "$port" -c 1 "$TW_DEF_ADDR" >/dev/null 2>&1
done
backups() {
  [[ -s $rotated && -s $rotated.1 && -s $rotated.2.gz && -s $rotated.3.gz ]] &&
    gzip -t "$rotated.2.gz" "$rotated.3.gz" 2>/dev/null
}
check "tw.log, tw.log.1, tw.log.2.gz and tw.log.3.gz, both gzip files whole" tw_wait_for 15 backups
check_eq "no backup beyond the third" "tw.log tw.log.1 tw.log.2.gz tw.log.3.gz" \
  "$(ls "$scratch/rotated" | grep -v '\.tmp$' | sort | tr '\n' ' ' | sed 's/ $//')"
log=$rotated

# Not in the unit's bounding set, so neither the start nor the rest has
# CAP_DAC_OVERRIDE: a directory of another user is closed to the daemon.
mkdir -p "$scratch/foreign"
chown nobody "$scratch/foreign"
chmod 755 "$scratch/foreign"
write_config "$scratch/foreign/tw.log" 10 false
ctl --reload
refused=$?
reason() { zcat -f "$rotated"* | sed -E 's/^\[[^]]*\] //' | grep -qE "^Reload failed, the running configuration stays: .*permission denied"; }
check "a reload into a directory of another user fails with its reason (status $refused)" \
  eval '[[ $refused == 1 ]] && tw_wait_for 5 reason'
check "... and the daemon runs on: --status answers" ctl --status

echo "-- a reader stopped from outside"
kill -STOP "$reader"
ended() { ! kill -0 "$daemon" 2>/dev/null; }
check "the daemon ends the stopped reader, of another user, and then itself" tw_wait_for 15 ended
# One that hangs is ended here, so the checks below report it.
ended || { kill -KILL "$daemon" "$reader"; kill -CONT "$reader"; }
wait "$tracer"
status=$?
check_eq "... with status 1" 1 "$status"
check "... the reader is gone" eval '! kill -0 "$reader" 2>/dev/null'
check_eq "... and says why, last" "Sniffer error: capture reader stopped: signal: stopped (signal)" \
  "$(messages "$rotated" | tail -n 1)"

echo "-- the unit's system-call filter"
# Every call in the trace, against the unit's allow list less its deny list,
# each expanded by systemd-analyze.
expand() { # expand GROUP-OR-CALL...: the system calls, one a line
  local g
  for g in "$@"; do
    if [[ $g == @* ]]; then
      expand $(systemd-analyze syscall-filter "$g" 2>/dev/null | awk 'NR > 1 && $1 !~ /^#/ { print $1 }')
    else
      echo "$g"
    fi
  done
}
filter=$(sed -n 's/^SystemCallFilter=//p' "$unit")
expand $(grep -v '^~' <<<"$filter") | sort -u >"$scratch/allowed"
expand $(sed -n 's/^~//p' <<<"$filter") | sort -u >"$scratch/denied"
sed -E 's/^[0-9]+ +//; s/^<\.\.\. ([a-z0-9_]+) resumed>.*/\1/; s/\(.*//' "$scratch/trace" |
  grep -E '^[a-z0-9_]+$' | sort -u >"$scratch/used"
outside=$( (comm -23 "$scratch/used" "$scratch/allowed"; comm -12 "$scratch/used" "$scratch/denied") | sort -u | tr '\n' ' ')
check "strace saw $(wc -l <"$scratch/used") distinct calls" test "$(wc -l <"$scratch/used")" -ge 40
check_eq "every one of them passes the unit's SystemCallFilter" "" "$outside"

echo "-- a clean stop"
st=$scratch/stop
mkdir -p "$st"
sed -e '/^fleet:/,$d' -e "s|^  filePath: .*|  filePath: $st/tw.log|" -e "s|^controlSocket: .*|controlSocket: $st/control.sock|" \
  "$scratch/config.yaml" >"$st/config.yaml"
tw_spawn stopper "$TW_NS_DEF" "$st" "$st/out" "$st/err" "${limits[@]}" "$bin"
up() { messages "$st/tw.log" | grep -qx 'Running\.\.\. Press Ctrl+C to stop'; }
stopped() { ! kill -0 "$stopper" 2>/dev/null; }
if tw_wait_for 20 up; then
  kill -INT "$stopper"
  tw_wait_for 15 stopped || kill -KILL "$stopper"
fi
wait "$stopper"
status=$?
check_eq "SIGINT: status 0, the reader stopped and reaped, \"Stopping...\" last" "0 Stopping..." \
  "$status $(messages "$st/tw.log" | tail -n 1)"

echo "-- a start without CAP_KILL"
# In a directory of its own: whatever runs there afterwards is left of it.
nk=$scratch/nokill
mkdir -p "$nk"
sed -e '/^fleet:/,$d' -e "s|^  filePath: .*|  filePath: $nk/tw.log|" -e "s|^controlSocket: .*|controlSocket: $nk/control.sock|" \
  "$scratch/config.yaml" >"$nk/config.yaml"
nokill=("${limits[@]}")
nokill[1]=${nokill[1]/,+kill/}
(cd "$nk" && timeout 30 ip netns exec "$TW_NS_DEF" "${nokill[@]}" "$bin") >/dev/null 2>&1
status=$?
check_eq "exit status 1" 1 "$status"
check_eq "the reason is logged last" \
  "Privilege drop failed: CAP_KILL not permitted: the daemon was started without it" \
  "$(messages "$nk/tw.log" | tail -n 1)"
left=()
for p in $(pgrep -x Ternwatch); do
  [[ $(readlink "/proc/$p/cwd" 2>/dev/null) == "$nk" ]] && left+=("$p")
done
check_eq "its capture reader was stopped with it, not left behind" "" "${left[*]}"
for p in "${left[@]}"; do kill -KILL "$p"; done

tw_finish
