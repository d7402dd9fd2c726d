#!/usr/bin/env python3
"""A signed-in user's answer times alone and beside a flood without a
sign-in, on running servers: for each server (the ports in turn, the order
swapped every other round) the user reads one of its notes and the health
page with its token, in turn on one kept-alive connection (every tenth
round the health page without a sign-in too: what the flood costs a caller
without one), first alone,
then while wrk asks GET /home/ without a sign-in at FLOOD_CONNS connections
(pinned to FLOOD_CPUS). Prints each phase's p50 and p99 and the flood's
rate, and per phase the medians of this build over the first's.

    anonymous_flood.py PORTS NAMES TOKEN
    PORTS, NAMES: comma lists, the baseline first
    ROUNDS=3 PHASE_SECS=5 FLOOD_CONNS=256 FLOOD_CPUS=6-9
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

PORTS = [int(p) for p in sys.argv[1].split(",")]
NAMES = sys.argv[2].split(",")
TOKEN = sys.argv[3]
ROUNDS = int(os.environ.get("ROUNDS", "3"))
PHASE_SECS = float(os.environ.get("PHASE_SECS", "5"))
FLOOD_CONNS = int(os.environ.get("FLOOD_CONNS", "256"))
FLOOD_CPUS = os.environ.get("FLOOD_CPUS", "6-9")
PHASES = ("alone", "beside a flood")
WHATS = ("note", "health", "anon health")
AUTH = {"authorization": "Bearer " + TOKEN}


def note_id(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/notes?page=1&page_size=1", headers=AUTH)
    res = conn.getresponse()
    body = json.loads(res.read())
    conn.close()
    items = body if isinstance(body, list) else body.get("notes") or body.get("items") or body.get("data")
    return items[0]["id"]


def reads(port, note, seconds):
    """Latencies (ms) of the user's note reads and health reads, in turn for
    `seconds` on one kept-alive connection, and any status but 200."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    took = {w: [] for w in WHATS}
    bad = []
    until = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < until:
        # Without a sign-in every tenth round: a caller of its own, at a
        # pace well within the rate of such callers.
        asks = [("note", "/api/notes/%d" % note, AUTH), ("health", "/api/health", AUTH)]
        if rounds % 10 == 0:
            asks.append(("anon health", "/api/health", {}))
        rounds += 1
        for what, path, head in asks:
            began = time.monotonic()
            conn.request("GET", path, headers=head)
            res = conn.getresponse()
            res.read()
            took[what].append((time.monotonic() - began) * 1000)
            if res.status != 200:
                bad.append(res.status)
    conn.close()
    return took, bad


def flood(port, seconds):
    return subprocess.Popen(["taskset", "-c", FLOOD_CPUS, "wrk", "-t4", "-c%d" % FLOOD_CONNS,
                             "-d%ds" % int(seconds + 2), "http://127.0.0.1:%d/home/" % port],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def rate_of(wrk):
    out = wrk.communicate()[0]
    rate, non2xx = 0.0, 0
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        if "Non-2xx" in line:
            non2xx = int(line.split()[-1])
    return rate, non2xx


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


notes = {port: note_id(port) for port in PORTS}
figures = {}  # (name, phase, what, "p50"/"p99") -> [a round's]
for rnd in range(1, ROUNDS + 1):
    order = list(zip(PORTS, NAMES))
    if rnd % 2 == 0:
        order.reverse()
    print("round %d" % rnd, flush=True)
    for port, name in order:
        for phase in PHASES:
            wrk = flood(port, PHASE_SECS) if phase != "alone" else None
            if wrk:
                time.sleep(1)  # the flood under way first
            took, bad = reads(port, notes[port], PHASE_SECS)
            rate, non2xx = rate_of(wrk) if wrk else (0.0, 0)
            row = []
            for what in WHATS:
                p50, p99 = statistics.median(took[what]), pct(took[what], 0.99)
                figures.setdefault((name, phase, what, "p50"), []).append(p50)
                figures.setdefault((name, phase, what, "p99"), []).append(p99)
                row.append("%s p50 %6.2f p99 %7.2f ms (%d)" % (what, p50, p99, len(took[what])))
            load_text = "; flood %.0f/s (non-2xx %d)" % (rate, non2xx) if wrk else ""
            print("  %-8s %-15s %s; non-200 %d%s" % (name, phase, ", ".join(row), len(bad), load_text),
                  flush=True)

print("medians over %d rounds:" % ROUNDS)
for phase in PHASES:
    for name in NAMES:
        parts = ["%s p50 %.2f p99 %.2f ms" % (what, statistics.median(figures[(name, phase, what, "p50")]),
                                             statistics.median(figures[(name, phase, what, "p99")]))
                 for what in WHATS]
        print("  %-15s %-8s %s" % (phase, name, ", ".join(parts)))
if len(NAMES) > 1:
    base, this = NAMES[0], NAMES[-1]
    print("%s / %s (lower is faster):" % (this, base))
    for phase in PHASES:
        parts = []
        for what in WHATS:
            for q in ("p50", "p99"):
                b = statistics.median(figures[(base, phase, what, q)])
                t = statistics.median(figures[(this, phase, what, q)])
                parts.append("%s %s %.2f" % (what, q, t / b if b else 0))
        print("  %-15s %s" % (phase, ", ".join(parts)))
