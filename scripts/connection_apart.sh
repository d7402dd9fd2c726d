#!/usr/bin/env bash
# The connection's files compiled apart, as PAGELARK_UNITY_CONNECTION=OFF
# builds them: each must stand alone (its own includes, no name it borrows
# from a file before it in the group). A syntax-only pass of each, with the
# flags and warnings of a Debug build.
#   BUILD_DIR=... (default build/apart)   JOBS=... (default nproc)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/apart}
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAGELARK_WERROR=ON \
  -DPAGELARK_CHECK_NOTE_WRITES=ON -DPAGELARK_UNITY_CONNECTION=OFF >/dev/null
python3 - "$build" "$jobs" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
build, jobs = sys.argv[1], int(sys.argv[2])
sources = [l.strip() for l in open(f"{build}/connection_sources.txt") if l.strip()]
entries = {e["file"]: e for e in json.load(open(f"{build}/compile_commands.json"))}
def check(src):
    e = entries.get(src)
    if e is None:
        return src, 1, f"no compile command for {src}\n"
    args = shlex.split(e["command"])
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args.append("-fsyntax-only")
    r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
    return src, r.returncode, r.stderr
failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for src, rc, err in pool.map(check, sources):
        print(f"{'ok    ' if rc == 0 else 'FAILED'} {src}")
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
sys.exit(1 if failed else 0)
PY
