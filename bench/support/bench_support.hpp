#pragma once
// Set-up and measuring shared by the bench programs: a fresh database with the
// schema loaded, seeded users and their tokens, the bare loop over the pool
// that routes are compared against, wrk runs, and the lines the bench scripts
// read back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"
#include "http/request.hpp"

namespace pagelark::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Hardware threads, at least one.
unsigned cores();

// `admin_url` with its database part replaced by `database`.
std::string url_with_db(const std::string& admin_url, const std::string& database);
db::PoolOptions pool_options(const std::string& url, unsigned max_connections);
db::Pool open_pool(http::IoRuntime& rt, const std::string& url, unsigned max_connections);

// schema/ of the source tree the bench was built from.
fs::path source_schema_dir();
// Every *.sql file of `dir`, in name order, on one connection.
void load_schema(db::Pool& pool, const fs::path& dir);

// A database dropped and made anew (utf8mb4) with the schema loaded.
struct BenchDatabase {
    std::string name;
    std::string url;
    db::Pool admin;  // on the server, for dropping it again
    db::Pool pool;   // on the new database
    void drop();
};
BenchDatabase create_database(http::IoRuntime& rt, const std::string& admin_url, const std::string& database,
                              const fs::path& schema_dir, unsigned max_connections);

// A user row with a placeholder password hash; its id.
std::int64_t add_user(db::Pool& pool, const std::string& name);
// An access token for `user_id` as the server issues it.
std::string access_token(const std::string& secret, std::int64_t user_id);
// "USER_ID=..." and "TOKEN=..." lines for the driving script to eval.
void print_user(std::int64_t user_id, const std::string& token);
void analyze(db::Pool& pool, std::initializer_list<const char*> tables);

// "?, ?, ..." with `n` marks.
std::string marks(std::size_t n);

// One statement of a route, as the route's service builds it.
struct Statement {
    std::string name;
    std::string sql;
    db::Params params;
};
// Runs them in order, the rows read and dropped.
Task<void> run_statements(db::Pool& pool, const std::vector<Statement>& statements);
// The statements of a user backup's data sections, rows read and dropped:
// the bare side of the backup and export benchmarks.
Task<void> run_backup_section_statements(db::Executor& ex, std::int64_t user_id);
// The plan of each, one line per plan row: "<group>/<name> <table> <type> <key> <rows> <extra>".
void print_plans(db::Pool& pool, const std::string& group, const std::vector<Statement>& statements);

struct LoopResult {
    double rate = 0;  // calls per second
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t calls = 0;
};
// `callers` coroutines on `rt`, each awaiting `one()` back to back until
// `seconds` have passed. An exception ends its caller and is printed on stderr.
LoopResult bare_loop(http::IoRuntime& rt, int callers, double seconds, const std::function<Task<void>()>& one);
// "rate p50_ms p99_ms", the line the bench scripts read.
void print_loop(const LoopResult& result);

// Calls per second of `fn` run back to back by `callers` threads for
// `seconds`; `also_stop` is set when they are told to stop.
template <class F>
double thread_rate(unsigned callers, double seconds, F fn, std::atomic<bool>* also_stop = nullptr) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    auto start = Steady::now();
    for (unsigned i = 0; i < callers; ++i)
        threads.emplace_back([&] {
            while (!stop.load()) {
                fn();
                done.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    if (also_stop) *also_stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    return static_cast<double>(done.load()) / elapsed;
}

double seconds_since(Steady::time_point start);
// Processor time of the whole process (every thread, user and system), in seconds.
double process_cpu_seconds();

// The shortest of `rounds` runs of `fn`, in seconds; `before` runs ahead of
// each, untimed.
template <class F, class Before>
double best_seconds(int rounds, F&& fn, Before&& before) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        before();
        auto t0 = Steady::now();
        fn();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}
template <class F>
double best_seconds(int rounds, F&& fn) {
    return best_seconds(rounds, std::forward<F>(fn), [] {});
}

// Peak resident size of this process so far, in KiB.
long peak_rss_kb();
// A "Key:" line of /proc/self/status in KiB (VmRSS:, VmHWM:); 0 when absent.
long proc_status_kb(const char* key);
// Sets the VmHWM: peak back to the present resident size.
void reset_peak_rss();
// Gives freed heap pages back to the system (malloc_trim).
void trim_heap();

struct Measured {
    double seconds = 0;
    long peak_growth_kb = 0;
};

// The resident growth of one run of `fn`, taken first with the heap trimmed so
// that pages kept from earlier runs do not hide it, then the best of `rounds`.
template <class F>
Measured measure_peak_and_time(int rounds, F fn) {
    Measured m;
    trim_heap();
    reset_peak_rss();
    long before = proc_status_kb("VmRSS:");
    fn();
    m.peak_growth_kb = proc_status_kb("VmHWM:") - before;
    m.seconds = best_seconds(rounds, fn);
    return m;
}

// A request for the in-process router, with a bearer token when one is given.
http::Request make_request(std::string method, const std::string& target, const std::string& token,
                           std::string body = {}, std::string content_type = {});

// `text` in single quotes for /bin/sh.
std::string shell_quoted(const std::string& text);
// Runs `command` through /bin/sh; what it printed on stdout. Throws with
// that output when it exits non-zero.
std::string run_command(const std::string& command);

// wrk against a URL on loopback.
struct WrkRun {
    std::string url;
    int connections = 16;
    int threads = 4;
    double seconds = 10;
    std::vector<std::string> headers;  // "Name: value"
    std::string script;                // a Lua file, or empty
};
struct WrkResult {
    double rate = 0;  // requests per second
    double p50_ms = 0;
    double p99_ms = 0;
    long requests = 0;
    long non_2xx = 0;
    long socket_errors = 0;
};
WrkResult run_wrk(const WrkRun& run);
// What wrk --latency prints, read back; throws when the rate line is missing.
WrkResult parse_wrk_output(std::string_view text);

}  // namespace pagelark::bench
