#!/usr/bin/env python3
"""One user's crowd of link previews against another user's preview: user A
sends COUNT concurrent POST /api/tools/link-preview of a page whose head
never ends (page.test/stall of fetch_probe.py's site), and while they run
user B previews a quick page (page.test/quick) a few times, one after the
other. The baseline is B's preview of the same page before the crowd, in
the same run.

  fetch_share_probe.py SERVER_PORT TOKEN_A TOKEN_B COUNT
"""
import asyncio
import statistics
import sys
import time

from fetch_probe import preview

ROUNDS = 5


async def timed(port, token, url):
    started = time.monotonic()
    answer = await preview(port, token, url)
    return time.monotonic() - started, answer


async def run(port, token_a, token_b, count):
    tag = f"{time.time_ns()}"
    alone = [await timed(port, token_b, f"http://page.test/quick?alone={tag}-{i}") for i in range(ROUNDS)]
    started = time.monotonic()
    crowd = asyncio.ensure_future(asyncio.gather(
        *(preview(port, token_a, f"http://page.test/stall?r={tag}-{i}") for i in range(count))))
    # Every one of A's previews is in the server (and waiting) before B asks.
    await asyncio.sleep(1.0)
    beside = []
    for i in range(ROUNDS):
        beside.append(await timed(port, token_b, f"http://page.test/quick?beside={tag}-{i}"))
        await asyncio.sleep(0.5)
    answers = await crowd
    return alone, beside, answers, time.monotonic() - started


def main():
    port, token_a, token_b, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    alone, beside, answers, took = asyncio.run(run(port, token_a, token_b, count))
    base = statistics.median(t for t, _ in alone)
    mid = statistics.median(t for t, _ in beside)
    worst = max(t for t, _ in beside)
    b_answers = sorted({a for _, a in alone + beside})
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    print(f"B alone, median       {base * 1000:9.1f} ms   answers {', '.join(b_answers)}")
    print(f"B beside A x {count:<4}     {mid * 1000:9.1f} ms   worst {worst * 1000:.1f} ms   "
          f"ratio {mid / base if base > 0 else 0:.2f} (median beside / alone)")
    print(f"A x {count}: {', '.join(f'{v} x {k}' for k, v in sorted(counts.items()))} in {took:.1f} s")


if __name__ == "__main__":
    main()
