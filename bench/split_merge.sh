#!/usr/bin/env bash
# A split of a 300,000-character note into 200 chapters through the real
# server beside 200 POST /api/notes of the same chapter texts (one curl run,
# one kept-alive connection), in the same run; then the preview benchmark
# of crafted against plain Markdown.
#   bench/split_merge.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench split_merge_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18213}
DB=${DB:-plk_bench_split}
SECRET=bench-split-secret
DB_URL="${ADMIN_URL%/}/$DB"
hostport=${ADMIN_URL#*@}
hostport=${hostport%%/*}
SQL=(mariadb --no-defaults --protocol=TCP -h"${hostport%%:*}" -P"${hostport##*:}" -uroot)

bench_work

"${SQL[@]}" -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
cat "$SRC"/schema/*.sql | "${SQL[@]}" "$DB"
user_id=$("${SQL[@]}" -N "$DB" -e "INSERT INTO users (username, password_hash, created_at, updated_at) VALUES ('bench', 'x', NOW(), NOW()); SELECT LAST_INSERT_ID()")
TOKEN=$("$BUILD/bench/split_merge_bench" token "$SECRET" "$user_id")

# The source note and the 200 chapter notes of the same texts.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
chapters = []
for i in range(200):
    body = ("第%d章的正文，带有[链接](note://1)和脚注。Plain English words follow. " % i) * 28
    chapters.append(("第%d章" % i, body[:1480]))
content = "前言\n\n" + "\n".join("## %s\n%s\n" % (t, b) for t, b in chapters)
json.dump({"title": "长文", "content": content}, open(work + "/source.json", "w"), ensure_ascii=False)
with open(work + "/notes.cfg", "w") as cfg:
    for i, (t, b) in enumerate(chapters):
        json.dump({"title": t, "content": b}, open("%s/ch%d.json" % (work, i), "w"), ensure_ascii=False)
        if i:
            cfg.write("next\n")
        cfg.write('url = "http://127.0.0.1:PORT/api/notes"\nrequest = "POST"\n'
                  'header = "Authorization: Bearer TOKEN"\nheader = "Content-Type: application/json"\n'
                  'data-binary = "@%s/ch%d.json"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' % (work, i))
print(len(content), file=sys.stderr)
PY
sed -i "s/PORT/$PORT/g; s/TOKEN/$TOKEN/g" "$work/notes.cfg"

start_server
api() { curl -s -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" "$@"; }
created_note=$(api -d @"$work/source.json" "http://127.0.0.1:$PORT/api/notes")
note_id=$(echo "$created_note" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') || { echo "creating the note: $created_note" >&2; exit 1; }

now_ms() { date +%s%3N; }
t0=$(now_ms)
code=$(api -o "$work/split.json" -w '%{http_code}' -d '{"level": 2}' "http://127.0.0.1:$PORT/api/notes/$note_id/split")
t1=$(now_ms)
[ "$code" = 200 ] || { echo "split answers $code" >&2; cat "$work/split.json" >&2; exit 1; }
created=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["created"])' "$work/split.json")
t2=$(now_ms)
codes=$(curl -s -K "$work/notes.cfg" | sort | uniq -c | tr -s ' ')
t3=$(now_ms)
echo "split into $created chapters: $((t1 - t0)) ms; 200 POST /api/notes ($codes): $((t3 - t2)) ms"
awk -v a=$((t1 - t0)) -v b=$((t3 - t2)) 'BEGIN {printf "ratio split/creates %.2f (target <= 1)\n", a / b}'

"$BUILD/bench/split_merge_bench" 5
