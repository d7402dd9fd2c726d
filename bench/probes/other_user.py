#!/usr/bin/env python3
"""Another user's list and pull beside one user's load and beside an
anonymous flood, on running servers: for each server (the ports in turn,
the order swapped every other round), the other user asks for its list
(GET /api/notes) and its full pull (POST /api/sync/pull) again and again,
first alone, then while one heavy user's list is asked at HEAVY_CONNS
connections, then while GET /home/ is asked without a sign-in at
FLOOD_CONNS connections (both loads by wrk). Prints each phase's median
and 90th percentile, and per phase the medians of this build over the
first's.

    other_user.py PORTS NAMES HEAVY_TOKEN OTHER_TOKEN
    PORTS, NAMES: comma lists, the baseline first
    ROUNDS=4 PHASE_SECS=4 HEAVY_CONNS=64 FLOOD_CONNS=256
"""
import http.client
import os
import statistics
import subprocess
import sys
import threading
import time

PORTS = [int(p) for p in sys.argv[1].split(",")]
NAMES = sys.argv[2].split(",")
HEAVY, OTHER = sys.argv[3], sys.argv[4]
ROUNDS = int(os.environ.get("ROUNDS", "4"))
PHASE_SECS = float(os.environ.get("PHASE_SECS", "4"))
HEAVY_CONNS = int(os.environ.get("HEAVY_CONNS", "64"))
FLOOD_CONNS = int(os.environ.get("FLOOD_CONNS", "256"))
PHASES = ("alone", "beside one user", "beside a flood")


def asks(port, seconds):
    """Latencies (ms) of the other user's lists and pulls, taken in turn for
    `seconds` on one kept-alive connection, and any status but 200."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    auth = {"authorization": "Bearer " + OTHER}
    took = {"list": [], "pull": []}
    bad = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for what in ("list", "pull"):
            began = time.monotonic()
            if what == "list":
                conn.request("GET", "/api/notes", headers=auth)
            else:
                conn.request("POST", "/api/sync/pull", body=b"{}",
                             headers=dict(auth, **{"content-type": "application/json"}))
            res = conn.getresponse()
            res.read()
            took[what].append((time.monotonic() - began) * 1000)
            if res.status != 200:
                bad.append(res.status)
    conn.close()
    return took, bad


def load(port, phase, seconds):
    """wrk running the phase's load for `seconds`, or None alone."""
    if phase == "alone":
        return None
    if phase == "beside one user":
        args = ["-c%d" % HEAVY_CONNS, "-H", "Authorization: Bearer " + HEAVY,
                "http://127.0.0.1:%d/api/notes" % port]
    else:
        args = ["-c%d" % FLOOD_CONNS, "http://127.0.0.1:%d/home/" % port]
    return subprocess.Popen(["wrk", "-t4", "-d%ds" % int(seconds + 2)] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def rate_of(wrk):
    out = wrk.communicate()[0]
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


medians = {}  # (name, phase, what) -> [median a round]
for rnd in range(1, ROUNDS + 1):
    order = list(zip(PORTS, NAMES))
    if rnd % 2 == 0:
        order.reverse()
    print("round %d" % rnd, flush=True)
    for port, name in order:
        for phase in PHASES:
            wrk = load(port, phase, PHASE_SECS)
            if wrk:
                time.sleep(1)  # the load under way first
            took, bad = asks(port, PHASE_SECS)
            rate = rate_of(wrk) if wrk else 0.0
            row = []
            for what in ("list", "pull"):
                m = statistics.median(took[what])
                medians.setdefault((name, phase, what), []).append(m)
                row.append("%s %6.1f / %6.1f ms (%d)" % (what, m, pct(took[what], 0.9), len(took[what])))
            load_text = " load %.0f/s" % rate if wrk else ""
            print("  %-10s %-16s %s; non-200 %d%s" % (name, phase, ", ".join(row), len(bad), load_text),
                  flush=True)

if len(NAMES) > 1:
    base, this = NAMES[0], NAMES[-1]
    print("medians over %d rounds, %s / %s (lower is faster):" % (ROUNDS, this, base))
    for phase in PHASES:
        parts = []
        for what in ("list", "pull"):
            b = statistics.median(medians[(base, phase, what)])
            t = statistics.median(medians[(this, phase, what)])
            parts.append("%s %.1f / %.1f ms = %.2f" % (what, t, b, t / b if b else 0))
        print("  %-16s %s" % (phase, ", ".join(parts)))
