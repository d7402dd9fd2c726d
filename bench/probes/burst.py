#!/usr/bin/env python3
"""One burst against a running server: wrk with many connections on one URL
for a while, then quiet. Prints one row: the allocator's name, requests a
second, and the server's resident size and threads before, at the peak and
after the quiet time.

    burst.py NAME URL SERVER_PID TOKEN CONNECTIONS SECONDS QUIET_SECONDS
"""
import re
import subprocess
import sys
import threading
import time

name, url, pid, token = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
conns, seconds, quiet = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])


def status():
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


before = status()
peak = list(before)
done = threading.Event()


def sample():
    while not done.is_set():
        rss, threads = status()
        peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)
        time.sleep(0.25)


t = threading.Thread(target=sample, daemon=True)
t.start()
out = subprocess.run(["wrk", "-t8", "-c%d" % conns, "-d%ds" % seconds, "--timeout", "30s",
                      "-H", "Authorization: Bearer " + token, url], capture_output=True, text=True).stdout
time.sleep(quiet)
done.set()
t.join()
after = status()
rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
print("%-14s %9s %8s | %8.0f %8.0f %8.0f | %4d %4d %4d" % (
    name, rate.group(1) if rate else "?", bad.group(1) if bad else "0",
    before[0] / 1e6, peak[0] / 1e6, after[0] / 1e6, before[1], peak[1], after[1]))
sys.stdout.flush()
