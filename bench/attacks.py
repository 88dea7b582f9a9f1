#!/usr/bin/python3
"""What single hostile requests cost a running orvo: the answer each gets,
how long until the connection is closed, and how far orvo's resident memory
grows while it lasts (VmRSS sampled every 10 ms from /proc). Then 2000 slow
connections, and how long a normal client waits meanwhile for a page and an
AJAX answer. Loopback only.

    attacks.py PID PORT   (bench/attacks.sh starts orvo and calls this)
"""
import socket
import sys
import threading
import time

PID, PORT = int(sys.argv[1]), int(sys.argv[2])
HOST = b"Host: 127.0.0.1:%d\r\n" % PORT


def rss_kb():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    def __init__(self):
        self.base = rss_kb()
        self.peak = self.base
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kb())
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return (self.peak - self.base) / 1024.0


def status_of(reply):
    return reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/1.") else "closed, no answer"


def attack(name, head, body_chunks=None, limit_s=60):
    """Sends `head`, then the chunks of `body_chunks` (a generator) until orvo
    stops reading; returns the row of the table."""
    sampler = Sampler()
    start = time.time()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(10)
    sent = 0
    try:
        s.sendall(head)
        sent += len(head)
        for chunk in body_chunks or ():
            s.sendall(chunk)
            sent += len(chunk)
            if time.time() - start > limit_s:
                break
    except OSError:
        pass
    reply = b""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
            if len(reply) > 64 * 1024 * 1024:
                break
    except OSError:
        pass
    s.close()
    seconds = time.time() - start
    growth = sampler.stop()
    body = reply.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in reply else b""
    return "| %s | %s | %.1f MB sent | %d bytes | %.2f s | %.1f MB |" % (
        name, status_of(reply), sent / 1e6, len(body), seconds, growth)


def chunks(chunk, total):
    piece = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
    for _ in range(total // len(chunk)):
        yield piece


def header_flood():
    line = b"X-Filler: " + b"f" * 8180 + b"\r\n"
    for _ in range(20000):
        yield line


def long_line():
    for _ in range(500):
        yield b"a" * (1024 * 1024)


def normal_client():
    """Milliseconds for a static page and an AJAX answer on fresh connections."""
    times = []
    for target in (b"/index.html", b"/ajax.html?func=getGeneralInfo"):
        t = time.time()
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.sendall(b"GET " + target + b" HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
        s.close()
        assert reply.startswith(b"HTTP/1.1 200"), reply[:100]
        times.append((time.time() - t) * 1000.0)
    return times


def slow_clients(count=2000):
    sampler = Sampler()
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"G")
        socks.append(s)
    # One more byte from each every few seconds, as a slow client would.
    stop = threading.Event()

    def drip():
        while not stop.wait(3):
            for s in socks:
                try:
                    s.send(b"E")
                except OSError:
                    pass

    t = threading.Thread(target=drip, daemon=True)
    t.start()
    time.sleep(1)
    page_ms, ajax_ms = normal_client()
    stop.set()
    t.join()
    growth = sampler.stop()
    for s in socks:
        s.close()
    return "| %d slow connections (a byte every 3 s) | a page in %.1f ms, an AJAX answer in %.1f ms | | | | %.1f MB |" % (
        count, page_ms, ajax_ms, growth)


def main():
    print("| Attack | Answer | Sent before the close | Answer body | Until closed | RSS growth |")
    print("|---|---|---:|---:|---:|---:|")
    post = b"POST /ajax.html HTTP/1.1\r\n" + HOST
    print(attack("chunked url-encoded body of 1 GB",
                 post + b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
                 chunks(b"a=" + b"b" * 65534, 1024 * 1024 * 1024)))
    print(attack("gzip-encoded body (815 KB, 800 MiB inflated)",
                 post + b"Content-Encoding: gzip\r\nContent-Length: 834560\r\n\r\n", iter([b"\x1f\x8b" + b"\0" * 834558])))
    print(attack("one header line of 500 MB", b"GET / HTTP/1.1\r\n" + HOST + b"X-Long: ", long_line()))
    print(attack("20 000 header lines of 8 KB", b"GET / HTTP/1.1\r\n" + HOST, header_flood()))
    print(attack("request line of 500 MB", b"GET /", long_line()))
    print(attack("2700 ranges of a 100 KB file",
                 b"GET /big.txt HTTP/1.1\r\n" + HOST + b"Range: bytes=" + b",".join([b"0-"] * 2700) + b"\r\n"
                 + b"Connection: close\r\n\r\n"))
    print(slow_clients())


main()
