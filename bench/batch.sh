#!/usr/bin/env bash
# POST /api/notes/batch/replace, /api/notes/batch/tag and
# /api/notes/batch/move of 500 notes of about 2 KB through the real server,
# each batch timed whole, beside 500
# PUT /api/notes/{id} of the same notes (one curl run, one kept-alive
# connection) in the same run: the ratio is a batch's time to the saves'.
#   bench/batch.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir> runs the same batches through that build's server
#   too, in turns with this one's, on the same notes: the ratio is this
#   build's time to the baseline's. ROUNDS (default 5) turns. BATCHES (default
#   "replace tag move") the batches a turn runs; SAVES=0 leaves the saves out.
#   Each build's statements and commits a note of its last batch of each
#   kind are read from the database's counters around them (on a
#   MariaDB that serves nothing else they are that batch's alone).
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18214}
BASE_PORT=$((PORT + 1))
DB=${DB:-plk_bench_batch}
SECRET=bench-batch-secret
DB_URL="${ADMIN_URL%/}/$DB"
ROUNDS=${ROUNDS:-5}
BATCHES=${BATCHES:-replace tag move}
SAVES=${SAVES:-1}
hostport=${ADMIN_URL#*@}
hostport=${hostport%%/*}
SQL=(mariadb --no-defaults --protocol=TCP -h"${hostport%%:*}" -P"${hostport##*:}" -uroot)

bench_work
base_pid=
trap 'bench_cleanup; [ -n "$base_pid" ] && kill "$base_pid" 2>/dev/null || true' EXIT

"${SQL[@]}" -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
cat "$SRC"/schema/*.sql | "${SQL[@]}" "$DB"
user_id=$("${SQL[@]}" -N "$DB" -e "INSERT INTO users (username, password_hash, created_at, updated_at) VALUES ('bench', 'x', NOW(), NOW()); SELECT LAST_INSERT_ID()")
# 500 notes; their stamps in the past, so that no first write waits for the next second.
"${SQL[@]}" "$DB" -e "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, is_locked, read_status, origin, process_status, source_status, created_at, updated_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
  SELECT $user_id, CONCAT('笔记 ', i), REPEAT(CONCAT('第', i, '段 alpha 正文，一些普通的文字。Plain words follow here. '), 30), '默认分类', '', 0, 0, 0, '', '', '', '', '2024-01-01', '2024-01-01' FROM n"
ids=$("${SQL[@]}" -N "$DB" -e "SELECT GROUP_CONCAT(id ORDER BY id) FROM notes WHERE user_id = $user_id")
TOKEN=$(python3 - "$SECRET" "$user_id" <<'PY'
import base64, hashlib, hmac, json, sys, time
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"
body = b64(json.dumps({"sub": sys.argv[2], "exp": int(time.time()) + 86400}).encode())
sig = b64(hmac.new(sys.argv[1].encode(), (head + "." + body).encode(), hashlib.sha256).digest())
print(head + "." + body + "." + sig)
PY
)

# The 500 saves: each note's text with one word changed, still holding
# "alpha"; the word goes back and forth from one run of the saves to the next.
python3 - "$work" "$ids" <<'PY'
import json, sys
work, ids = sys.argv[1], sys.argv[2].split(",")
with open(work + "/saves.cfg", "w") as cfg:
    for k, i in enumerate(ids):
        for side, word in (("a", "there"), ("b", "here")):
            text = ("第%s段 alpha 正文，一些普通的文字。Plain words follow %s. " % (k + 1, word)) * 30
            json.dump({"content": text}, open("%s/save%s.%s.json" % (work, i, side), "w"), ensure_ascii=False)
        if k:
            cfg.write("next\n")
        cfg.write('url = "http://127.0.0.1:0/api/notes/%s"\nrequest = "PUT"\n'
                  'header = "Authorization: Bearer TOKEN"\nheader = "Content-Type: application/json"\n'
                  'data-binary = "@%s/save%s.SIDE.json"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' % (i, work, i))
PY
sed -i "s/TOKEN/$TOKEN/g" "$work/saves.cfg"
echo a >"$work/side"

start_server
if [ -n "${BASELINE_BUILD:-}" ]; then
  base=$(cd "$BASELINE_BUILD" && pwd)
  DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$BASE_PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
    "$base/pagelark-server" >"$work/base.log" 2>&1 &
  base_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$BASE_PORT/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

now_ms() { date +%s%3N; }
# The database's counters of statements and commits, in one line.
counters() {
  "${SQL[@]}" -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Com_update', 'Com_insert', 'Com_delete', 'Com_commit', 'Handler_commit')" |
    awk '{v[$1] = $2} END {print v["Com_select"], v["Com_update"], v["Com_insert"], v["Com_delete"], v["Com_commit"], v["Handler_commit"]}'
}
# A note's share of the counters between two counters lines.
per_note() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "SELECT %.2f, UPDATE %.2f, INSERT %.2f, DELETE %.2f, COMMIT %.2f, Handler_commit %.2f",
      (y[1] - x[1]) / 500, (y[2] - x[2]) / 500, (y[3] - x[3]) / 500, (y[4] - x[4]) / 500, (y[5] - x[5]) / 500, (y[6] - x[6]) / 500
  }'
}
# Milliseconds of one batch; a second's pause first, so that every note's
# last write is of an earlier second and nothing waits for the next one.
batch_ms() {
  local port=$1 path=$2 body=$3 t0 t1 code
  sleep 1.1
  local before
  before=$(counters)
  t0=$(now_ms)
  code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" \
    -H "Content-Type: application/json" -d "$body" "http://127.0.0.1:$port$path")
  t1=$(now_ms)
  # The last batch of each kind is the one reported: by then both builds
  # have written the word counts and the versions of earlier turns.
  local kind=${path%%\?*}
  per_note "$before" "$(counters)" >"$work/counted.$port.${kind##*/}"
  [ "$code" = 200 ] || { echo "$path answers $code" >&2; head -c 300 "$work/answer.json" >&2; exit 1; }
  # Every note is written: a batch that changed nothing would time nothing.
  python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); sys.exit(len(a.get("updated", a.get("items", []))) != 500)' \
    "$work/answer.json" || { echo "$path did not change all 500 notes" >&2; exit 1; }
  echo $((t1 - t0))
}
saves_ms() {
  local t0 t1 codes
  sleep 1.1
  local side
  side=$(cat "$work/side")
  if [ "$side" = a ]; then echo b >"$work/side"; else echo a >"$work/side"; fi
  sed "s/127.0.0.1:[0-9]*/127.0.0.1:$1/; s/\.SIDE\.json/.$side.json/" "$work/saves.cfg" >"$work/saves.$1.cfg"
  t0=$(now_ms)
  codes=$(curl -s -K "$work/saves.$1.cfg" | sort -u | tr '\n' ' ')
  t1=$(now_ms)
  [ "$codes" = "200 " ] || { echo "saves answer $codes" >&2; exit 1; }
  echo $((t1 - t0))
}
replace_body() { echo "{\"note_ids\":[$ids],\"find\":\"$1\",\"replace_with\":\"$2\"}"; }
tag_body() { echo "{\"note_ids\":[$ids],\"$1\":[\"bench\"]}"; }
runs() { [[ " $BATCHES " == *" $1 "* ]]; }

# One turn of a server: replace there and back, tag on and off, move to a
# category and to another, the saves (a batch left out: 0).
turn() {
  local port=$1 r=0 t=0 m=0 s=0
  if runs replace; then
    r1=$(batch_ms "$port" /api/notes/batch/replace "$(replace_body alpha omega)")
    r2=$(batch_ms "$port" /api/notes/batch/replace "$(replace_body omega alpha)")
    r=$(( (r1 + r2) / 2 ))
  fi
  if runs tag; then
    t1=$(batch_ms "$port" /api/notes/batch/tag "$(tag_body add)")
    t2=$(batch_ms "$port" /api/notes/batch/tag "$(tag_body remove)")
    t=$(( (t1 + t2) / 2 ))
  fi
  if runs move; then
    m1=$(batch_ms "$port" "/api/notes/batch/move?category=bench-a" "[$ids]")
    m2=$(batch_ms "$port" "/api/notes/batch/move?category=bench-b" "[$ids]")
    m=$(( (m1 + m2) / 2 ))
  fi
  [ "$SAVES" = 0 ] || s=$(saves_ms "$port")
  echo "$r $t $m $s"
}

row() {
  printf "%-5s %-9s %11s %9s %11s %9s %11s %9s %9s%s\n" "$1" "$2" "$3" "$(ratio "$3" "$6")" "$4" "$(ratio "$4" "$6")" \
    "$5" "$(ratio "$5" "$6")" "$6" "${7:-}"
}
printf "%-5s %-9s %11s %9s %11s %9s %11s %9s %9s\n" turn build "replace ms" "/saves" "tag ms" "/saves" "move ms" "/saves" \
  "saves ms"
for round in $(seq "$ROUNDS"); do
  if [ -z "$base_pid" ]; then
    res=$(turn "$PORT")
    read -r r t m s <<<"$res"
    row "$round" this "$r" "$t" "$m" "$s"
    continue
  fi
  # The order within a turn may favour one of them: they take turns at going first.
  if [ $((round % 2)) = 1 ]; then
    res=$(turn "$PORT"); read -r r t m s <<<"$res"
    res=$(turn "$BASE_PORT"); read -r br bt bm bs <<<"$res"
  else
    res=$(turn "$BASE_PORT"); read -r br bt bm bs <<<"$res"
    res=$(turn "$PORT"); read -r r t m s <<<"$res"
  fi
  row "$round" this "$r" "$t" "$m" "$s"
  row "$round" baseline "$br" "$bt" "$bm" "$bs" \
    "   this/baseline: replace $(ratio "$r" "$br"), tag $(ratio "$t" "$bt"), move $(ratio "$m" "$bm")"
  echo "$(ratio "$r" "$br") $(ratio "$t" "$bt") $(ratio "$m" "$bm") $(ratio "$s" "$bs")" >>"$work/ratios"
  echo "$r $t $m $s $br $bt $bm $bs" >>"$work/times"
done
for kind in $BATCHES; do
  echo "a note of a batch $kind, this build: $(cat "$work/counted.$PORT.$kind")"
  [ -n "$base_pid" ] && echo "a note of a batch $kind, baseline:   $(cat "$work/counted.$BASE_PORT.$kind")"
done
if [ -n "$base_pid" ]; then
  # Medians over the turns.
  awk '{r[NR] = $1; t[NR] = $2; m[NR] = $3; s[NR] = $4}
    function median(a, n,   i, j, x) {
      for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {printf "median this/baseline over %d turns: replace %.2f, tag %.2f, move %.2f, saves %.2f\n", NR,
      median(r, NR), median(t, NR), median(m, NR), median(s, NR)}' "$work/ratios"
  awk '{for (k = 1; k <= 8; k++) v[k, NR] = $k}
    function median(k, n,   i, j, x, a) {
      for (i = 1; i <= n; i++) a[i] = v[k, i]
      for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {printf "median ms this / baseline: replace %s / %s, tag %s / %s, move %s / %s, saves %s / %s\n",
      median(1, NR), median(5, NR), median(2, NR), median(6, NR), median(3, NR), median(7, NR), median(4, NR),
      median(8, NR)}' "$work/times"
fi
