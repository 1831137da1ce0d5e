#!/usr/bin/env python3
"""Helpers for tests/e2e/fleet_failover.sh, each bounded in time:

  send DST RATE SECONDS ATTEMPTS OUT   SYNs from successive forged sources
      (240.1.0.0 up), ATTEMPTS to successive ports each, RATE sources a
      second for SECONDS; each source's address goes to OUT when sent.
  sentinel BIND PORT HOST HPORT SECONDS   a sentinel that names HOST:HPORT as
      every primary (a liar, for the test), answers PING and SUBSCRIBE, and
      prints one line per connection it accepts.
"""
import socket
import struct
import sys
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def syn(src, dst, sport, dport):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x02, 1024, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


def send(dst, rate, seconds, attempts, out):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    total = int(rate * seconds)
    start = time.monotonic()
    with open(out, "w") as f:
        for i in range(total):
            due = start + i / rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            src = "240.1.%d.%d" % (i // 250, i % 250 + 1)
            for a in range(attempts):
                s.sendto(syn(src, dst, 40000 + a, 3000 + a), (dst, 0))
            f.write(src + "\n")
            f.flush()


def resp(items):
    if items is None:
        return b"*-1\r\n"
    out = b"*%d\r\n" % len(items)
    for it in items:
        b = it.encode()
        out += b"$%d\r\n%s\r\n" % (len(b), b)
    return out


def serve(conn, host, hport):
    buf = b""
    conn.settimeout(60)
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
            while buf.startswith(b"*"):
                # One RESP array of bulk strings per command.
                lines = buf.split(b"\r\n")
                n = int(lines[0][1:])
                if len(lines) < 1 + 2 * n + 1:
                    break
                args = [lines[2 + 2 * k].decode("latin-1") for k in range(n)]
                buf = b"\r\n".join(lines[1 + 2 * n:])
                cmd = args[0].upper()
                if cmd == "SENTINEL":
                    conn.sendall(resp([host, str(hport)]))
                elif cmd == "SUBSCRIBE":
                    conn.sendall(b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(args[1]), args[1].encode()))
                elif cmd == "PING":
                    conn.sendall(b"+PONG\r\n")
                else:
                    conn.sendall(b"-ERR unknown command\r\n")
    except (OSError, ValueError, IndexError):
        return
    finally:
        conn.close()


def sentinel(bind, port, host, hport, seconds):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((bind, port))
    ls.listen(64)
    ls.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            conn, _ = ls.accept()
        except socket.timeout:
            continue
        print("connection %.3f" % time.monotonic(), flush=True)
        threading.Thread(target=serve, args=(conn, host, hport), daemon=True).start()


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "send":
        send(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif cmd == "sentinel":
        sentinel(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    else:
        sys.exit("unknown command " + cmd)
