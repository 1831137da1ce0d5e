#!/usr/bin/env bash
# Each log line carries the time it was written: lines written seconds apart
# (detections on the capture thread, a reload and the stop on the main
# thread) carry prefixes as far apart, each within a second of the wall clock
# when the line reached the file, in a layout that shows fractions of a
# second; a reload that changes timestampFormat changes the prefix of the
# lines after it. A follower polls the log every 10 ms and stamps each new
# line with the time it first saw it. Runs as root, in two network
# namespaces of its own.
set -uo pipefail

source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"
tw_daemon_test tw-line-times
tw_require_tools python3
tw_on_fail() { sed 's/^/      stamped: /' "$scratch/stamped" 2>/dev/null | tail -n 30; }

tw_world_up "lt$$" || exit 1

first_layout='2006-01-02 15:04:05.000000'
second_layout='2006-01-02T15:04:05.000-07:00'
write_config() {
  tw_daemon_config 10m 1000 \
    "  timestampFormat: \"$1\""
}

# The follower: "<seconds since the epoch> <line>" for every complete line,
# the stamp taken when the line was first read; ends when $scratch/stop
# appears, after one last read.
cat >"$scratch/follow.py" <<'PY'
import os, sys, time
log, out, stop = sys.argv[1:4]
deadline = time.time() + 120
while not os.path.exists(log) and time.time() < deadline:
    time.sleep(0.01)
with open(log, "rb") as f, open(out, "w") as o:
    partial = b""
    while time.time() < deadline:
        last = os.path.exists(stop)
        chunk = f.read()
        now = time.time()
        partial += chunk
        *lines, partial = partial.split(b"\n")
        for line in lines:
            o.write("%.6f %s\n" % (now, line.decode("utf-8", "replace")))
        o.flush()
        if last:
            break
        time.sleep(0.01)
PY

write_config "$first_layout"
tw_spawn follower "$TW_NS_DEF" "$scratch" "$scratch/follow.out" "$scratch/follow.err" \
  python3 "$scratch/follow.py" "$scratch/tw.log" "$scratch/stamped" "$scratch/stop"
tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" "$bin"

# wait_count TEXT N: until N lines of the log hold TEXT (up to 20 s).
wait_count() {
  local i
  for ((i = 0; i < 200; i++)); do
    (($(grep -cF -- "$1" "$scratch/tw.log" 2>/dev/null) >= $2)) && return 0
    sleep 0.1
  done
  return 1
}
# detect PORT: SYNs to PORT until its detection line is logged.
detect() {
  local i
  for ((i = 0; i < 50; i++)); do
    tw_in_att timeout 5 hping3 -q -S -c 1 -p "$1" "$TW_DEF_ADDR" >/dev/null 2>&1
    grep -qF "Scan detected on port $1 from" "$scratch/tw.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

check "the daemon starts" wait_count "  Max scan attempts before blocking:" 1
sleep 0.5  # the capture opens the device right after its configuration block
check "a first detection is logged" detect 81
sleep 2.2
check "a second detection is logged" detect 82
sleep 2.2
write_config "$second_layout"
kill -HUP "$daemon_pid"
check "the reload logs its configuration block" wait_count "  Max scan attempts before blocking:" 2
sleep 2.2
kill -INT "$daemon_pid"
wait "$daemon_pid" 2>/dev/null
check "SIGINT: exit status 0" test $? -eq 0
touch "$scratch/stop"
wait "$follower" 2>/dev/null
check_eq "nothing on standard error" "" "$(cat "$scratch/stderr")"

# The checker prints one "PASS ..." or "FAIL ..." line per check.
while read -r verdict what; do
  if [[ $verdict == PASS ]]; then pass "$what"; else fail "$what"; tw_on_fail; fi
done < <(python3 - "$scratch/stamped" <<'PY'
import re, sys
from datetime import datetime

rows = []
for raw in open(sys.argv[1]):
    stamp, _, line = raw.rstrip("\n").partition(" ")
    rows.append((float(stamp), line))

def verdict(ok, what):
    print(("PASS " if ok else "FAIL ") + what)

# Up to the reload's own first line the first layout holds, after it the second.
first = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\] (.*)$")
second = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)\] (.*)$")
lines, bad, reloaded = [], [], False
for stamp, line in rows:
    m = (second if reloaded else first).match(line)
    if not m:
        bad.append(line)
        continue
    at = (datetime.fromisoformat(m.group(1)) if reloaded
          else datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")).timestamp()
    lines.append((stamp, at, m.group(2), m.group(1)))
    if m.group(2) == "Reloading configuration":
        reloaded = True
verdict(len(rows) >= 10 and not bad,
        "every line carries a prefix in the layout in force (%d lines; not: %r)" % (len(rows), bad[:3]))
verdict(reloaded and lines[-1][2] == "Stopping...",
        "the lines after the reload carry the new layout, down to Stopping...")
fractions = {p[-6:] if "T" not in p else p[20:23] for _, _, _, p in lines}
verdict(len(fractions) > 1, "the prefixes show fractions of a second (%d distinct)" % len(fractions))

off = max((abs(at - stamp) for stamp, at, _, _ in lines), default=99)
verdict(off <= 1.0, "each prefix is within 1 s of when its line reached the file (worst %.3f s)" % off)
# The second layout shows milliseconds only: it may read up to 1 ms earlier.
late = [(p, m) for (s0, a0, _, _), (s1, a1, m, p) in zip(lines, lines[1:]) if a1 < a0 - 0.001]
verdict(not late, "no line carries an earlier time than the line before it (%r)" % late[:2])

def first_with(text):
    return next((l for l in lines if l[2].startswith(text)), None)
events = [first_with(t) for t in ("Scan detected on port 81", "Scan detected on port 82",
                                  "Reloading configuration", "Stopping...")]
if None in events:
    verdict(False, "the four events are logged")
else:
    for (s0, a0, m0, _), (s1, a1, m1, _) in zip(events, events[1:]):
        verdict(s1 - s0 >= 2.0 and a1 - a0 >= 2.0,
                "written %.2f s apart, prefixes %.2f s apart (>= 2 s): %s / %s" % (s1 - s0, a1 - a0, m0, m1))
PY
)

tw_finish
