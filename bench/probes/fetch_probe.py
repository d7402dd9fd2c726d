#!/usr/bin/env python3
"""Memory and threads of the real server under guarded fetches of hostile
pages: a fake web site on 127.0.0.1 (reached by the server as page.test), a
crowd of concurrent POST /api/tools/link-preview, and the server's resident
size and thread count sampled from /proc while they run.

  fetch_probe.py site PORT_FILE            serves the pages, writes its port
  fetch_probe.py load SERVER_PORT PID TOKENS CASE COUNT
                                           one case (the previews spread over the
                                           comma-separated tokens); prints one row

Cases: gzip (a 64 MB page gzip-coded to about 64 KB), plain (an 8 MB page),
stall (a head that never ends: a header line every 2 s). The site also
serves /quick, a small page (bench/probes/fetch_share_probe.py).
"""
import asyncio
import gzip
import json
import os
import sys
import threading
import time

PAGE_HEAD = b"<html><head><title>probe</title></head><body>"


def make_pages():
    coded = gzip.compress(PAGE_HEAD + b"a" * (64 << 20), compresslevel=9)
    plain = PAGE_HEAD + b"p" * (8 << 20)
    return coded, plain


async def serve_site(port_file):
    coded, plain = make_pages()

    async def handle(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1].decode()
            path = target.split("?", 1)[0]
            if path == "/gzip":
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-encoding: gzip\r\n"
                             b"content-length: %d\r\nconnection: close\r\n\r\n" % len(coded))
                writer.write(coded)
            elif path == "/plain":
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n"
                             b"content-length: %d\r\nconnection: close\r\n\r\n" % len(plain))
                writer.write(plain)
            elif path == "/quick":
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n"
                             b"content-length: %d\r\nconnection: close\r\n\r\n" % len(PAGE_HEAD) + PAGE_HEAD)
            elif path == "/stall":
                writer.write(b"HTTP/1.1 200 OK\r\n")
                n = 0
                while True:
                    await writer.drain()
                    await asyncio.sleep(2)
                    writer.write(b"x-wait-%d: still\r\n" % n)
                    n += 1
            else:
                writer.write(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


def proc_status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


async def preview(port, token, url):
    body = json.dumps({"url": url}).encode()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"POST /api/tools/link-preview HTTP/1.1\r\nhost: probe\r\ncontent-type: application/json\r\n"
                     b"authorization: Bearer " + token.encode() + b"\r\ncontent-length: %d\r\n"
                     b"connection: close\r\n\r\n" % len(body) + body)
        await writer.drain()
        status_line = await asyncio.wait_for(reader.readline(), 120)
        rest = await reader.read()
        writer.close()
        parts = status_line.split()
        status = parts[1].decode() if len(parts) > 1 else "none"
        try:
            detail = json.loads(rest.split(b"\r\n\r\n", 1)[1]).get("detail")
        except (ValueError, IndexError, AttributeError):
            detail = None
        return f"{status} {detail}" if isinstance(detail, str) else status
    except Exception as e:  # a refused or reset connection is a result too
        return type(e).__name__


async def run_load(port, tokens, case, count):
    tag = f"{time.time_ns()}"
    return await asyncio.gather(*(preview(port, tokens[i % len(tokens)], f"http://page.test/{case}?r={tag}-{i}")
                                  for i in range(count)))


def load(port, pid, tokens, case, count):
    before_rss, before_threads = proc_status(pid)
    peak = [before_rss, before_threads]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                rss, threads = proc_status(pid)
            except OSError:
                break
            peak[0] = max(peak[0], rss)
            peak[1] = max(peak[1], threads)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    answers = asyncio.run(run_load(port, tokens.split(","), case, count))
    took = time.monotonic() - started
    stop.set()
    sampler.join()
    try:
        after_rss, after_threads = proc_status(pid)
        alive = "up"
    except OSError:
        after_rss, after_threads, alive = 0, 0, "DOWN"
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    statuses = ", ".join(f"{v} x {k}" for k, v in sorted(counts.items()))
    print(f"{case:<6} {count:>5} | {before_rss:>7} {peak[0]:>8} {peak[0] - before_rss:>7} {after_rss:>7} | "
          f"{before_threads:>6} {peak[1]:>7} | {took:>6.1f} | {alive:<4} {statuses}")


def main():
    if sys.argv[1] == "site":
        asyncio.run(serve_site(sys.argv[2]))
    elif sys.argv[1] == "load":
        load(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif sys.argv[1] == "header":
        print(f"{'case':<6} {'conc':>5} | {'rss_MB':>7} {'peak_MB':>8} {'growth':>7} {'after':>7} | "
              f"{'thr':>6} {'thr_max':>7} | {'secs':>6} | answers")


if __name__ == "__main__":
    main()
