#!/usr/bin/env bash
# Habit routes of the real server binary against the same SQL run by a bare
# loop over the pool, in one run: GET today, month and list for a user with
# 50 habits (weekly ones, plan versions, pauses) and two years of day
# records, and POST days/op with a new operation id per request, spread over
# many users so that the per-user limit is not what is measured; at 16 and
# 64 connections.
#   bench/habits.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench habits_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18220}
DB=${DB:-plk_bench_habits}
OP_USERS=${OP_USERS:-2000}
SECRET=bench-habits-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work
cd "$work"

echo "generating 50 habits with two years of days and $OP_USERS op users into $DB ..."
eval "$("$BUILD/bench/habits_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "$OP_USERS" | grep -E '^(USER_ID|TOKEN|MONTH_YEAR|MONTH)=')"

start_server

# Day operations: a new operation id per request, users taken in turn.
today=$(date +%F)
{
  echo 'local users = {}'
  while read -r uid token habit; do echo "users[#users+1] = {\"$token\", \"$habit\", $uid}"; done <habits-op-users.txt
  cat <<LUA
local n = 0
local thread_id = 0
local run = os.time()
setup = function(thread) thread:set("tid", thread_id); thread_id = thread_id + 1 end
init = function() n = 0 end
request = function()
  n = n + 1
  local u = users[(n * 7 + tid * 13) % #users + 1]
  local body = '{"operation_id":"wrk-' .. run .. '-' .. tid .. '-' .. n .. '-' .. u[3] .. '","habit_id":"' .. u[2] ..
    '","local_date":"$today","action":"set_note","note":"n"}'
  return wrk.format("POST", "/api/habits/days/op", {["Authorization"] = "Bearer " .. u[1],
    ["Content-Type"] = "application/json"}, body)
end
LUA
} >op.lua

printf "%-6s %5s | %10s %9s %9s %7s | %10s %9s %9s | %s\n" case conns route/s p50 p99 non2xx bare-sql/s p50ms p99ms ratio
for name in today month list op; do
  case $name in
    today) url="http://127.0.0.1:$PORT/api/habits/today"; script= ;;
    month) url="http://127.0.0.1:$PORT/api/habits/month?year=$MONTH_YEAR&month=$MONTH"; script= ;;
    list) url="http://127.0.0.1:$PORT/api/habits"; script= ;;
    op) url="http://127.0.0.1:$PORT/api/habits/days/op"; script=op.lua ;;
  esac
  for conns in 16 64; do
    read -r r_rate r_p50 r_p99 r_bad < <(wrk_measure "$conns" "$url" "$script")
    read -r b_rate b_p50 b_p99 < <("$BUILD/bench/habits_bench" bare "$DB_URL" "$name" "$conns" "$DURATION" "$USER_ID" \
      habits-op-users.txt | tail -n 1)
    printf "%-6s %5s | %10s %9s %9s %7s | %10s %9s %9s | %s (aim >= 0.5)\n" \
      "$name" "$conns" "$r_rate" "$r_p50" "$r_p99" "$r_bad" "$b_rate" "$b_p50" "$b_p99" "$(ratio "$r_rate" "$b_rate")"
  done
done
