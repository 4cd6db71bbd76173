#!/usr/bin/env python3
"""Connection places under hostile local clients, against the built engine.

1. Tricklers: 300 token-less connections that each send a byte of an endless
   request head every 5 ms (reopening each one the engine closes), while
   honest requests run: how many honest requests fail, and their latency.
2. Non-readers: N clients that ask for a 32 MB --ui-dir file and never read:
   /api/health latency while they are held, and the engine's resident memory
   growth once every answer has begun (plain and gzip-taking clients).
3. More non-readers than places (300 for 256): how long /api/health waits
   (about the write stall limit, 20 s).

Usage: bench/slots_bench.py [engine=build/debug/bin/quillmere-engine] [clients=200]
Loopback only; every loop is bounded. Prints figures, never fails on them.
"""
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

ENGINE = sys.argv[1] if len(sys.argv) > 1 else "build/debug/bin/quillmere-engine"
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))


def start(home, extra=(), env=None):
    e = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin")}
    e.update(env or {})
    db = os.path.join(home, "data", "engine.sqlite3")
    p = subprocess.Popen([ENGINE, "--port", "0", "--db", db, *extra], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=e)
    port = int(p.stdout.readline().decode().rstrip("/\n").rsplit(":", 1)[1])
    token = open(os.path.join(home, "data", "live.token")).read().strip()
    return p, port, token


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return -1


def request(port, raw, pause=0.0, split=None, timeout=60):
    """Status of one request (0: closed unanswered), and its seconds."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    try:
        if split is None:
            time.sleep(pause)
            s.sendall(raw)
        else:
            s.sendall(raw[:split])
            time.sleep(pause)
            s.sendall(raw[split:])
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        status = int(data[9:12]) if len(data) >= 12 else 0
    except OSError:
        status = 0
    s.close()
    return status, time.monotonic() - t0


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] * 1000 if xs else 0


def tricklers(home):
    p, port, token = start(home)
    stop = threading.Event()
    start_bytes = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: ".encode()

    def trickle():
        def one():
            s = socket.socket()
            s.setblocking(True)
            s.connect(("127.0.0.1", port))
            s.sendall(start_bytes)
            s.setblocking(False)
            return s
        socks = [one() for _ in range(300)]
        until = time.monotonic() + 300
        while not stop.is_set() and time.monotonic() < until:
            for i, s in enumerate(socks):
                try:
                    if s.send(b"a") != 1:
                        raise OSError
                except OSError:
                    s.close()
                    socks[i] = one()
            time.sleep(0.005)
        for s in socks:
            s.close()

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(2)
    host = f"Host: 127.0.0.1:{port}\r\nx-quillmere-token: {token}\r\n"
    health = f"GET /api/health HTTP/1.1\r\n{host}\r\n".encode()
    post = f"POST /api/nothing HTTP/1.1\r\n{host}Content-Length: 2\r\n\r\n{{}}".encode()
    results = []
    for i in range(200):
        if i % 3 == 0:
            results.append(request(port, health))
        elif i % 3 == 1:
            results.append(request(port, health, pause=0.1))
        else:
            results.append(request(port, post, pause=0.1, split=len(post) - 2))
    stop.set()
    t.join()
    p.kill()
    p.wait()
    failed = sum(1 for s, _ in results if s == 0)
    lat = [d for s, d in results if s]
    print(f"tricklers: 300 trickling heads, 200 honest requests (2/3 pausing 100 ms): {failed} failed, "
          f"p50 {pct(lat, .5):.0f} ms, p99 {pct(lat, .99):.0f} ms, max {pct(lat, 1):.0f} ms")


def non_readers(home, ui, count, gzip):
    p, port, token = start(home, ["--ui-dir", ui])
    get = f"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if gzip:
        get += "Accept-Encoding: gzip\r\n"
    get = (get + "\r\n").encode()
    request(port, get)  # once whole, into the baseline
    before = rss_mb(p.pid)
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(get)
        socks.append(s)
    health = (f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"x-quillmere-token: {token}\r\n\r\n").encode()
    time.sleep(0.5)
    held_status, held_took = request(port, health)  # while they hold the places
    poll = select.poll()
    for s in socks:
        poll.register(s, select.POLLIN)
    begun, until = set(), time.monotonic() + 120
    while len(begun) < count and time.monotonic() < until:
        for fd, _ in poll.poll(100):
            begun.add(fd)
    time.sleep(0.5)
    grown = rss_mb(p.pid) - before
    print(f"non-readers: {count} clients of a 32 MB file ({'gzip' if gzip else 'plain'}): "
          f"/api/health {held_status} in {held_took * 1000:.0f} ms while they are held; {len(begun)} answers "
          f"begun, RSS grew {grown:.0f} MB")
    for s in socks:
        s.close()
    p.kill()
    p.wait()


def main():
    with tempfile.TemporaryDirectory() as root:
        ui = os.path.join(root, "ui")
        os.makedirs(ui)
        with open(os.path.join(ui, "app.js"), "w") as f:
            line = "window.q = 'quillmere';\n"
            f.write("/*" + "x" * (16 << 20) + "*/\n")
            f.write(line * ((16 << 20) // len(line)))
        for n, extra in enumerate([(tricklers, ()), (non_readers, (ui, CLIENTS, False)),
                                   (non_readers, (ui, CLIENTS, True)), (non_readers, (ui, 300, False))]):
            home = os.path.join(root, f"home{n}")
            os.makedirs(home)
            extra[0](home, *extra[1])


if __name__ == "__main__":
    main()
