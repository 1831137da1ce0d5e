#!/usr/bin/env bash
# The confined reader starts as a copy of the daemon's memory, and code that
# the frames it parses take over may read all of it. The fleet's password
# (read from its file at every connect, and sent in AUTH) must not be in
# that copy: this test gives the daemon a fleet whose redis-server asks for a
# password, waits until the daemon is connected with it, then searches every
# readable mapping of the reader (as root, through /proc/PID/mem) for it.
# Runs as root, in two network namespaces of its own.
set -uo pipefail

source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"
tw_daemon_test tw-readermem
tw_require_tools redis-server python3
tw_on_fail() { sed 's/^/      log: /' "$scratch/tw.log" 2>/dev/null | tail -n 12; }

tw_world_up "rm$$" || exit 1
mkdir -p "$scratch/bin"
ln -s "$TW_BIN_DIR/tw_fake_sudo" "$scratch/bin/sudo"
secret="rdr-mem-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s' "$secret" >"$scratch/password"
chmod 600 "$scratch/password"
tw_spawn redis_pid "$TW_NS_DEF" "$scratch" "$scratch/redis.out" "$scratch/redis.err" \
  redis-server --port 0 --unixsocket "$scratch/redis.sock" --requirepass "$secret" --save '' --appendonly no
tw_daemon_config 10m 2 \
  "fleet:" "  redis: $scratch/redis.sock" "  passwordFile: $scratch/password" "  name: h1"
for ((i = 0; i < 100; i++)); do [ -S "$scratch/redis.sock" ] && break; sleep 0.05; done

tw_spawn daemon_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" \
  env PATH="$scratch/bin:$PATH" "$bin"
reader_pid=
for ((i = 0; i < 200; i++)); do
  for c in $(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = Ternwatch ] && reader_pid=$c
  done
  [ -n "$reader_pid" ] && grep -q "Connected to redis at" "$scratch/tw.log" 2>/dev/null && break
  sleep 0.05
done
check "the daemon starts a reader process" test -n "$reader_pid"
check "the daemon connects to redis with the password" grep -q "Connected to redis at" "$scratch/tw.log"

hits=$(python3 - "$reader_pid" "$secret" <<'PY'
import sys
pid, secret = sys.argv[1], sys.argv[2].encode()
hits = 0
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        fields = line.split()
        if "r" not in fields[1]:
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        # A sanitizer's shadow reserves terabytes that hold nothing of ours.
        if end - start > 1 << 30:
            continue
        tail = b""
        for at in range(start, end, 8 << 20):
            try:
                mem.seek(at)
                chunk = tail + mem.read(min(8 << 20, end - at))
            except (OSError, ValueError, OverflowError):
                break
            hits += chunk.count(secret)
            tail = chunk[-(len(secret) - 1):]
print(hits)
PY
)
check_eq "copies of the fleet password in the reader's memory" 0 "$hits"
tw_finish
