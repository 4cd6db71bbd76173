#!/usr/bin/env python3
"""Connection places under hostile local clients, against the built engine.

1. Silent sockets: a local process without the token holds N sockets that
   send nothing (300, 1,000 and 5,000), opening a new one for each the engine
   closes: /api/health latency, and 20 `quillmere-ctl live-hook` events, how
   many were acknowledged and how many arrived.
2. Stream burst: 300 live streams with the token opened at once: how long
   the next requests wait.
3. Tricklers: 300 token-less connections that each send a byte of an endless
   request head every 5 ms (reopening each one the engine closes), while
   honest requests run: how many honest requests fail, and their latency.
4. Non-readers: N clients that ask for a 32 MB --ui-dir file and never read:
   /api/health latency while they are held, and the engine's resident memory
   growth once every answer has begun (plain and gzip-taking clients).
5. More non-readers than places (300 for 256): how long /api/health waits
   (about the write stall limit, 20 s).
6. Slow readers: 300 clients of an 8 MB --ui-dir file that read 64 KiB a
   second (never tripping the write stall limit): how long /api/health waits
   (given up after 90 s).
7. Stream churn (not in the default list): 8 clients that each open a live
   stream, read its head and close it at once, over and over, with the
   places lowered to 2, and a health check every 50 ms for QM_CHURN_SECONDS
   (600 by default): how many were answered (each within 10 s), how many
   were reset as silent connections before their request came in (at two
   places the table turns over faster than a client sends after its
   connect), and how many streams were opened.

Usage: bench/slots_bench.py [engine=build/debug/bin/quillmere-engine] [clients=200] [case,...]
Cases: silent300 silent1000 silent5000 burst tricklers nonreaders slow (all by
default), churn. quillmere-ctl is taken from beside the engine (QM_CTL
overrides). Loopback only; every loop is bounded. Prints figures, never fails
on them.
"""
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) > 1 and sys.argv[1] in ("--hold-silent", "--churn-streams"):
    HOLDING = True
else:
    HOLDING = False
    ENGINE = sys.argv[1] if len(sys.argv) > 1 else "build/debug/bin/quillmere-engine"
    CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    CASES = sys.argv[3].split(",") if len(sys.argv) > 3 else [
        "silent300", "silent1000", "silent5000", "burst", "tricklers", "nonreaders", "slow"]
    CTL = os.environ.get("QM_CTL", os.path.join(os.path.dirname(os.path.abspath(ENGINE)), "quillmere-ctl"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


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


def exchange(port, raw, pause=0.0, split=None, timeout=60):
    """Sends one request (the first `split` bytes, then after `pause` the
    rest) and reads the answer to its end: the bytes read, and the error
    that ended it, if any."""
    s = socket.socket()
    s.settimeout(timeout)
    data, err = b"", None
    try:
        s.connect(("127.0.0.1", port))
        if split is None:
            time.sleep(pause)
            s.sendall(raw)
        else:
            s.sendall(raw[:split])
            time.sleep(pause)
            s.sendall(raw[split:])
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        err = e
    s.close()
    return data, err


def request(port, raw, pause=0.0, split=None, timeout=60):
    """Status of one request (0: closed unanswered), and its seconds."""
    t0 = time.monotonic()
    data, err = exchange(port, raw, pause, split, timeout)
    status = int(data[9:12]) if err is None and len(data) >= 12 else 0
    return status, time.monotonic() - t0


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] * 1000 if xs else 0


def health_raw(port, token):
    return (f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"x-quillmere-token: {token}\r\n\r\n").encode()


def hold_silent(port, count, seconds):
    """The silent holder's own process: `count` sockets that send nothing,
    each reopened when the engine closes it; prints how many were reopened."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    ep = select.epoll()
    socks = {}

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        socks[s.fileno()] = s

    for _ in range(count):
        open_one()
    print("ready", flush=True)
    reopened = 0
    until = time.monotonic() + seconds
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
    while not stopped and time.monotonic() < until and os.getppid() != 1:
        for fd, _ in ep.poll(0.1):
            s = socks.pop(fd, None)
            if s is None:
                continue
            ep.unregister(fd)
            s.close()
            open_one()
            reopened += 1
        while len(socks) < count and time.monotonic() < until:  # connects refused outright
            before = len(socks)
            open_one()
            if len(socks) == before:
                break
    print(reopened, flush=True)


def hook_events(port, token, home, count):
    """Runs `count` live hooks, each for a session of its own: how many were
    acknowledged (nothing on standard error) and how many arrived."""
    db = os.path.join(home, "data", "engine.sqlite3")
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin")}
    sids, acked, took = [], 0, []
    for _ in range(count):
        sid = str(uuid.uuid4())
        sids.append(sid)
        line = json.dumps({"session_id": sid, "cwd": "/home/alice/projects/invoice-tool",
                           "hook_event_name": "UserPromptSubmit", "prompt": "Keep it short."})
        t0 = time.monotonic()
        r = subprocess.run([CTL, "live-hook", "--event", "UserPromptSubmit", "--db", db], input=line.encode(),
                           capture_output=True, env=env, timeout=30)
        took.append(time.monotonic() - t0)
        acked += r.returncode == 0 and not r.stderr
    sessions = (f"GET /api/live/sessions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                f"x-quillmere-token: {token}\r\n\r\n").encode()
    missing = {"claude:" + sid for sid in sids}
    until = time.monotonic() + 10
    while missing and time.monotonic() < until:
        data, _ = exchange(port, sessions, timeout=10)
        head, _, body = data.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.1 200"):
            for row in json.loads(body).get("sessions", []):
                missing.discard(row.get("session_id"))
        if missing:
            time.sleep(0.2)
    return acked, count - len(missing), took


HEALTH = 20  # health requests per silent case


def silent(home, count):
    p, port, token = start(home)
    holder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold-silent", str(port), str(count), "120"],
                              stdout=subprocess.PIPE)
    holder.stdout.readline()  # its sockets are open
    time.sleep(2)
    t0 = time.monotonic()
    raw = health_raw(port, token)
    results = []
    for _ in range(HEALTH):
        results.append(request(port, raw, timeout=10))
        time.sleep(0.05)
    acked, arrived, took = hook_events(port, token, home, 20)
    spent = time.monotonic() - t0
    holder.terminate()
    out = holder.communicate(timeout=30)[0].decode().split()
    p.kill()
    p.wait()
    failed = sum(1 for s, _ in results if s != 200)
    lat = [d for s, d in results if s == 200]
    turnover = f"; {int(out[-1]) / (spent + 2):.0f} reopened/s" if out else ""
    print(f"silent sockets: {count} held and reopened: /api/health {HEALTH - failed}/{HEALTH} answered, p50 {pct(lat, .5):.1f} ms, "
          f"p99 {pct(lat, .99):.0f} ms, max {pct(lat, 1):.0f} ms; live-hook {acked}/20 acknowledged, {arrived}/20 arrived "
          f"(hook p50 {pct(took, .5):.0f} ms, max {pct(took, 1):.0f} ms){turnover}")


def stream_burst(home, count=300):
    p, port, token = start(home)
    stream = (f"GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"x-quillmere-token: {token}\r\n\r\n").encode()
    socks = []
    for _ in range(count):  # each asks at once, none waits for its answer
        socks.append(socket.create_connection(("127.0.0.1", port)))
        socks[-1].sendall(stream)
    raw = health_raw(port, token)
    results = [request(port, raw, timeout=60) for _ in range(5)]
    for s in socks:
        s.close()
    p.kill()
    p.wait()
    failed = sum(1 for s, _ in results if s != 200)
    print(f"stream burst: {count} live streams at once: next /api/health {results[0][1] * 1000:.0f} ms, "
          f"the next four max {pct([d for _, d in results[1:]], 1):.0f} ms, {failed} failed")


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
    health = health_raw(port, token)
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


def slow_readers(home, ui, count=300):
    p, port, token = start(home, ["--ui-dir", ui])
    get = f"GET /arcade.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.connect(("127.0.0.1", port))
        s.sendall(get)
        s.setblocking(False)
        socks.append(s)
    stop = threading.Event()
    got = [0] * count

    def read():
        until = time.monotonic() + 120
        while not stop.is_set() and time.monotonic() < until:
            for i, s in enumerate(socks):
                try:
                    got[i] += len(s.recv(65536))
                except OSError:
                    pass
            stop.wait(1)

    t = threading.Thread(target=read)
    t.start()
    time.sleep(0.5)
    status, took = request(port, health_raw(port, token), timeout=90)
    stop.set()
    t.join()
    for s in socks:
        s.close()
    p.kill()
    p.wait()
    print(f"slow readers: {count} clients of an 8 MB file, 64 KiB a second each: /api/health {status} in "
          f"{took * 1000:.0f} ms (0: gave up after 90 s); they read {sum(got) / count / 1024:.0f} KiB each meanwhile")


def churn_streams(port, token, clients, seconds):
    """The churners' own process (so that the health checks share no
    interpreter lock with them): `clients` threads that each open a live
    stream, read its head and close it, over and over; prints how many
    streams were opened."""
    stream = (f"GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"x-quillmere-token: {token}\r\n\r\n").encode()
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
    opened = [0] * clients

    def churn(i):
        until = time.monotonic() + seconds
        while not stopped and time.monotonic() < until and os.getppid() != 1:
            s = None
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(stream)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                opened[i] += data.startswith(b"HTTP/1.1 200")
            except OSError:
                pass
            if s is not None:
                s.close()

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()
    print(sum(opened), flush=True)


def stream_churn(home, seconds, clients=8, cap=2):
    p, port, token = start(home, env={"QM_TEST_MAX_CONNECTIONS": str(cap)})
    churners = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--churn-streams", str(port), token,
                                 str(clients), str(seconds + 30)], stdout=subprocess.PIPE)
    churners.stdout.readline()
    raw = health_raw(port, token)
    answered, reset, unanswered, first_unanswered = [], 0, 0, None
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        t1 = time.monotonic()
        data, err = exchange(port, raw, timeout=10)
        if data.startswith(b"HTTP/1.1 200"):
            answered.append(time.monotonic() - t1)
        elif isinstance(err, ConnectionResetError) and not data:
            reset += 1  # closed as a silent connection before its request came in
        else:
            unanswered += 1
            if first_unanswered is None:
                first_unanswered = time.monotonic() - t0
        time.sleep(0.05)
    churners.terminate()
    out = churners.communicate(timeout=60)[0].decode().split()
    p.kill()
    p.wait()
    checks = len(answered) + reset + unanswered
    lost = f" (the first at {first_unanswered:.0f} s)" if first_unanswered is not None else ""
    print(f"stream churn: {clients} clients opening and closing live streams at {cap} places for {seconds:.0f} s: "
          f"/api/health {len(answered)}/{checks} answered, {reset} reset before their request came in, "
          f"{unanswered} unanswered{lost}; p50 {pct(answered, .5):.1f} ms, p99 {pct(answered, .99):.0f} ms, "
          f"max {pct(answered, 1):.0f} ms; {out[-1] if out else '?'} streams opened")


def main():
    with tempfile.TemporaryDirectory() as root:
        ui = os.path.join(root, "ui")
        os.makedirs(ui)
        with open(os.path.join(ui, "app.js"), "w") as f:
            line = "window.q = 'quillmere';\n"
            f.write("/*" + "x" * (16 << 20) + "*/\n")
            f.write(line * ((16 << 20) // len(line)))
        # An embedded file's name, so that the folder's copy is served.
        with open(os.path.join(ui, "arcade.js"), "w") as f:
            f.write("/*" + "x" * ((8 << 20) - 4) + "*/")
        plan = {
            "silent300": [(silent, (300,))],
            "silent1000": [(silent, (1000,))],
            "silent5000": [(silent, (5000,))],
            "burst": [(stream_burst, ())],
            "tricklers": [(tricklers, ())],
            "nonreaders": [(non_readers, (ui, CLIENTS, False)), (non_readers, (ui, CLIENTS, True)),
                           (non_readers, (ui, 300, False))],
            "slow": [(slow_readers, (ui,))],
            "churn": [(stream_churn, (float(os.environ.get("QM_CHURN_SECONDS", "600")),))],
        }
        n = 0
        for case in CASES:
            for fn, args in plan[case]:
                home = os.path.join(root, f"home{n}")
                os.makedirs(home)
                n += 1
                fn(home, *args)


if __name__ == "__main__":
    if HOLDING and sys.argv[1] == "--churn-streams":
        churn_streams(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif HOLDING:
        hold_silent(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        main()
