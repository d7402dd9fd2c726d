/*
 * Prepares a MySQL database for the bench programs and measures load on it, in process and through
 * wrk. create_database rebuilds the database over an admin pool, opens a second pool on it, loads
 * the schema and returns both pools; add_user and access_token then supply an identity for
 * requests. bare_loop times any coroutine under concurrent callers, for instance one that awaits
 * run_statements. run_wrk takes the other path: it quotes a command line, runs it through
 * run_command and hands the text to parse_wrk_output. The processor and memory readings concern
 * the whole process, so other work running in it counts too.
 */
#include "bench_support.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "services/accounts/access_token.hpp"

namespace pagelark::bench {

// hardware_concurrency may return 0 when the count is unknown.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string url_with_db(const std::string& admin_url, const std::string& database) {
    auto scheme = admin_url.find("://");
    auto slash = admin_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return admin_url + "/" + database;
    return admin_url.substr(0, slash + 1) + database;
}

db::PoolOptions pool_options(const std::string& url, unsigned max_connections) {
    db::PoolOptions o;
    o.database_url = url;
    o.max_connections = max_connections;
    o.min_connections = 1;
    o.connect_wait_secs = 10;
    return o;
}

db::Pool open_pool(http::IoRuntime& rt, const std::string& url, unsigned max_connections) {
    return sync_wait(db::open_mysql_pool(rt, pool_options(url, max_connections), ServerJobKey::at_start_up()));
}

// The directory is fixed when the program is built, so the source tree must still be there when it
// runs.
fs::path source_schema_dir() { return fs::path(PAGELARK_BENCH_SOURCE_DIR) / "schema"; }

void load_schema(db::Pool& pool, const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    // directory_iterator promises no order, and a script may need tables made by an earlier one.
    // Names compare as text, so 10.sql runs before 2.sql.
    std::sort(files.begin(), files.end());
    auto conn = sync_wait(pool.acquire());
    for (const auto& f : files) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        sync_wait(conn.execute_script(ss.str()));
    }
}

// An identifier cannot be bound to a "?", so the name goes into the text, in backticks that permit
// characters such as a hyphen. IF EXISTS makes a second call harmless.
void BenchDatabase::drop() { sync_wait(admin.execute("DROP DATABASE IF EXISTS `" + name + "`")); }

BenchDatabase create_database(http::IoRuntime& rt, const std::string& admin_url, const std::string& database,
                              const fs::path& schema_dir, unsigned max_connections) {
    auto admin = open_pool(rt, admin_url, 2);
    // Whatever an existing database of this name held is lost here.
    sync_wait(admin.execute("DROP DATABASE IF EXISTS `" + database + "`"));
    sync_wait(admin.execute("CREATE DATABASE `" + database + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"));
    auto url = url_with_db(admin_url, database);
    // Can only be opened now: its URL names the database that the statement above created.
    auto pool = open_pool(rt, url, max_connections);
    load_schema(pool, schema_dir);
    return BenchDatabase{database, url, std::move(admin), std::move(pool)};
}

std::int64_t add_user(db::Pool& pool, const std::string& name) {
    auto r = sync_wait(pool.execute(
        "INSERT INTO users (username, password_hash, created_at, updated_at) VALUES (?, 'x', NOW(), NOW())", name));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::string access_token(const std::string& secret, std::int64_t user_id) {
    return services::issue_access_token(secret, UserId{user_id}, std::nullopt, "access", std::nullopt, 30, 0);
}

void print_user(std::int64_t user_id, const std::string& token) {
    std::printf("USER_ID=%lld\nTOKEN=%s\n", static_cast<long long>(user_id), token.c_str());
}

// Refreshes the optimizer's statistics, which can lag behind a bulk insert and lead to other plans
// than a settled table would get.
void analyze(db::Pool& pool, std::initializer_list<const char*> tables) {
    for (const char* t : tables) sync_wait(pool.execute(std::string("ANALYZE TABLE ") + t));
}

// 3 gives "?, ?, ?" and 0 gives an empty string. MySQL rejects "IN ()", so a caller building such
// a list needs at least one value.
std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

namespace {
// Each statement takes exactly one parameter, the user id, because the loop that runs them binds
// nothing else. `interval` and `key` are reserved words in MySQL and need their backticks.
const char* const kBackupSectionStatements[] = {
    "SELECT id, note_id, page, word, context, translation, created_at FROM vocab_entries WHERE user_id = ? ORDER BY id",
    "SELECT day, subject, COALESCE(minutes, 0) AS minutes, updated_at FROM study_logs WHERE user_id = ? ORDER BY day",
    "SELECT note_id, status, finished_at, created_at FROM reading_status WHERE user_id = ? ORDER BY note_id",
    "SELECT id, word, phonetic, definition, example, example_translation, remark, ai_fields, example_generated, "
    "source, book_key, note_id, language, context, easiness, `interval`, repetitions, due, lapses, last_review_at, "
    "created_at FROM words WHERE user_id = ? ORDER BY id",
    "SELECT word_id, COALESCE(rating, 0) AS rating, mode, easiness, `interval`, due, created_at FROM review_logs "
    "WHERE user_id = ? ORDER BY id",
    "SELECT id, note_id, parent_id, COALESCE(page_index, 0) AS page_index, quote, prefix, suffix, start_offset, "
    "end_offset, body, COALESCE(resolved, 0) AS resolved, created_at FROM note_comments WHERE user_id = ? ORDER BY id",
    "SELECT `key`, data, updated_at FROM user_data WHERE user_id = ? ORDER BY `key`",
    "SELECT id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, start_date, end_date, "
    "archived_at, deleted_at, from_template_id, revision FROM habits WHERE user_id = ? ORDER BY sort_order, id",
    "SELECT timezone FROM habit_preferences WHERE user_id = ? LIMIT 1",
    "SELECT habit_id, local_date, plan_json, value, skipped, note, backfill, recorded_at, revision FROM habit_days "
    "WHERE user_id = ? ORDER BY local_date",
};

}  // namespace

// Awaits the statements one after another, so the time is their sum. The executor is held by
// reference and must outlive the task.
Task<void> run_backup_section_statements(db::Executor& ex, std::int64_t user_id) {
    for (const char* sql : kBackupSectionStatements) co_await ex.fetch_all<db::Row>(sql, user_id);
}

// Both arguments are references kept in the coroutine frame, so the caller must keep the pool and
// the vector alive until the task is done.
Task<void> run_statements(db::Pool& pool, const std::vector<Statement>& statements) {
    for (const auto& st : statements) co_await pool.fetch_all<db::Row>(st.sql, st.params);
}

void print_plans(db::Pool& pool, const std::string& group, const std::vector<Statement>& statements) {
    for (const auto& st : statements) {
        // Binds the same parameters as the real run, since the plan can depend on the values.
        auto rows = sync_wait(pool.fetch_all<db::Row>("EXPLAIN " + st.sql, st.params));
        for (const auto& r : rows) {
            // A NULL column prints as "-", which keeps the number of fields before Extra constant.
            // Extra comes last because its text may contain spaces.
            auto text = [&](const char* col) {
                auto v = r.get<std::optional<std::string>>(col);
                return v ? *v : std::string("-");
            };
            std::printf("%s/%s %s %s %s %s %s\n", group.c_str(), st.name.c_str(), text("table").c_str(),
                        text("type").c_str(), text("key").c_str(), text("rows").c_str(), text("Extra").c_str());
        }
    }
}

// Posts one detached worker per caller to the runtime, blocks until the last has ended, then
// merges their latencies. The workers use this function's locals by reference, which holds only
// because of that wait.
LoopResult bare_loop(http::IoRuntime& rt, int callers, double seconds, const std::function<Task<void>()>& one) {
    auto deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    // One list per caller: each worker appends to its own, so no lock is needed, and the outer
    // vector is never resized while they run.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(callers));
    auto worker = [&](std::size_t w) -> Task<void> {
        // The deadline is checked between calls only, so a call under way is finished and counted.
        while (Steady::now() < deadline) {
            auto t0 = Steady::now();
            co_await one();
            lat[w].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        }
    };
    // Tasks start when awaited: detach one per caller so they overlap.
    std::atomic<int> remaining{callers};
    std::promise<void> finished;
    std::mutex err_mutex;
    auto start = Steady::now();
    for (std::size_t w = 0; w < lat.size(); ++w)
        rt.post([&, w] {
            start_detached(worker(w), [&](std::exception_ptr e) {
                if (e) {
                    // Callers may fail at the same time on different threads; the lock keeps their
                    // reports apart.
                    std::lock_guard lock(err_mutex);
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                        std::fprintf(stderr, "bare loop: %s\n", x.what());
                    }
                }
                // Runs after a failure too, or the wait below would never end. The decrement is
                // atomic, so exactly one caller sees zero and sets the promise, which may be set
                // only once.
                if (--remaining == 0) finished.set_value();
            });
        });
    // Without callers nobody would set the promise.
    if (callers > 0) finished.get_future().wait();
    // Time actually taken, overrun included: 1020 calls that end after 10.2 s of a 10 s run give
    // 100 per second.
    double elapsed = seconds_since(start);
    std::vector<double> merged;
    for (auto& l : lat) merged.insert(merged.end(), l.begin(), l.end());
    std::sort(merged.begin(), merged.end());
    auto pct = [&](double p) {
        // Takes the element at the truncated rank without interpolating: of 200 latencies, p99 is
        // index 197 (0.99 * 199 = 197.01). The empty check matters because size() - 1 would wrap
        // around.
        return merged.empty() ? 0.0 : merged[static_cast<std::size_t>(p * (merged.size() - 1))];
    };
    return {merged.size() / elapsed, pct(0.50), pct(0.99), merged.size()};
}

void print_loop(const LoopResult& result) {
    std::printf("%.1f %.2f %.2f\n", result.rate, result.p50_ms, result.p99_ms);
}

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports this field in KiB; other systems may use another unit.
    return u.ru_maxrss;
}

long proc_status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}

// The temporary stream is closed at the end of the statement, so the kernel has received the write
// before this returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void trim_heap() { ::malloc_trim(0); }

http::Request make_request(std::string method, const std::string& target, const std::string& token, std::string body,
                           std::string content_type) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits at the first "?": "/a?b=1" gives path "/a" and query "b=1". Without one, substr(0,
    // npos) takes the whole target as the path.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    if (!token.empty()) req.headers.add("authorization", "Bearer " + token);
    if (!content_type.empty()) req.headers.add("content-type", std::move(content_type));
    req.body = std::move(body);
    return req;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing is special inside single quotes except the quote itself, so it is written as
        // close, escaped quote, reopen: it's becomes 'it'\''s'.
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string run_command(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    // Reads to the end of the output before pclose; closing early could kill a command that is
    // still writing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

namespace {

// "635.91us", "1.50ms", "2.01s" in milliseconds.
double latency_ms(std::string_view text) {
    double v = std::strtod(std::string(text).c_str(), nullptr);
    // "us" and "ms" also end in "s", so they must be tested before it. 635.91us gives 0.63591,
    // 1.5m gives 90000.
    if (text.ends_with("us")) return v / 1000;
    if (text.ends_with("ms")) return v;
    if (text.ends_with("m")) return v * 60'000;
    if (text.ends_with("s")) return v * 1000;
    return v;
}

}  // namespace

// Recognizes each line by its first two words and skips the others. Counts whose line does not
// appear stay 0.
WrkResult parse_wrk_output(std::string_view text) {
    WrkResult r;
    bool have_rate = false;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:") {
            r.rate = std::strtod(second.c_str(), nullptr);
            have_rate = true;
        } else if (first == "50%") {
            r.p50_ms = latency_ms(second);
        } else if (first == "99%") {
            r.p99_ms = latency_ms(second);
        } else if (second == "requests") {
            r.requests = std::strtol(first.c_str(), nullptr, 10);
        } else if (first == "Non-2xx") {
            // The count follows the last colon of the line.
            auto colon = line.rfind(':');
            r.non_2xx = std::strtol(line.c_str() + colon + 1, nullptr, 10);
        } else if (first == "Socket" && second == "errors:") {
            // "connect 0, read 0, write 0, timeout 0"
            std::string name, count;
            while (words >> name >> count) r.socket_errors += std::strtol(count.c_str(), nullptr, 10);
        }
    }
    // A separate flag, because a rate of 0 is a valid reading and must not be taken for a missing
    // line.
    if (!have_rate) throw std::runtime_error("wrk printed no rate:\n" + std::string(text));
    return r;
}

WrkResult run_wrk(const WrkRun& run) {
    // wrk takes whole seconds here, so the duration is rounded, with a minimum of one: 2.5 becomes
    // 3 and 0.4 becomes 1. wrk refuses fewer connections than threads, which surfaces as an
    // exception from run_command.
    std::vector<std::string> args{"wrk", "--latency", "-t" + std::to_string(run.threads),
                                  "-c" + std::to_string(run.connections),
                                  "-d" + std::to_string(std::max(1, static_cast<int>(run.seconds + 0.5))) + "s"};
    for (const auto& h : run.headers) {
        args.emplace_back("-H");
        args.push_back(h);
    }
    if (!run.script.empty()) {
        args.emplace_back("-s");
        args.push_back(run.script);
    }
    args.push_back(run.url);
    std::string cmd;
    for (const auto& a : args) {
        // Every argument is quoted, or a "&" in the URL or the space in a header would split the
        // command.
        cmd.append(shell_quoted(a));
        cmd.push_back(' ');
    }
    // Left unquoted for the shell to act on. It brings wrk's error messages into the captured
    // text, and so into the exception when wrk fails.
    cmd.append("2>&1");
    auto out = run_command(cmd);
    return parse_wrk_output(out);
}

}  // namespace pagelark::bench
