/*
 * Turns a pasted text or a downloaded collection into a user's rows in book_sources, within the
 * request or as a background job. Both ways run import_sources, which gets the text, waits for a
 * scan slot, finds the source objects, merges them by address and writes them in one transaction.
 * import_book_sources hands it the request's wait limit and client-gone event.
 * run_source_import_job hands it neither and leaves its outcome in import_jobs, where
 * get_import_job looks it up. start_import_job must register the job there before launching it.
 */
#include <chrono>
#include <cmath>
#include <map>

#include "core/detached_work.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/sources.hpp"
#include "services/fetch/url.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

// Counted after sources with the same address are merged. The error message spells the number out,
// so change both together.
constexpr std::size_t kMaxImportSources = 6000;
constexpr std::size_t kMaxSourceUrlChars = 600;
// 32 * 1024 * 1024, the 32MB named in the error message.
constexpr std::size_t kCollectionMaxBytes = 33'554'432;
// Counted in characters, not bytes; only an opener inside this window can begin the JSON.
constexpr std::size_t kScanWindow = 4096;
// Addresses per lookup query: 6,000 of them take 15 queries.
constexpr std::size_t kExistingUrlChunk = 400;
// A budget for all spans tried together. Nested spans overlap, so the same bytes can count several
// times.
constexpr std::size_t kMaxParsedSpanBytes = 64u << 20;

// Missing and falsy values both give an empty string, so callers need only test for empty; other
// values, numbers included, come back as text.
std::string source_text_field(const PyValue& obj, std::string_view name) {
    const PyValue* v = obj.find(name);
    if (!v || !py_value_truthy(*v)) return {};
    return py_str_of_value(*v);
}

// Missing or null means enabled. Anything but a bool is judged as text after its leading
// ampersands are dropped: "&& False" becomes "false" and is off, as are "0" and an empty string,
// while "1" is on.
bool source_enabled_flag(const PyValue& obj) {
    const PyValue* v = obj.find("enabled");
    if (!v || v->is_null()) return true;
    if (v->is_bool()) return v->as_bool();
    const std::string shown = py_str_of_value(*v);
    std::string text(utf8::trim(shown));
    std::size_t amp = 0;
    while (amp < text.size() && text[amp] == '&') ++amp;
    std::string rest = unicode_lower(utf8::trim(std::string_view(text).substr(amp)));
    return !(rest.empty() || rest == "0" || rest == "false");
}

// Gives the sort column's value; nullopt is stored as NULL, for a missing value as well as for one
// that is no number.
std::optional<std::int64_t> sort_of(const PyValue* v) {
    if (!v) return std::nullopt;
    switch (v->kind()) {
        case PyValue::Kind::Bool: return v->as_bool() ? 1 : 0;
        case PyValue::Kind::Int: return v->as_int();
        case PyValue::Kind::Big:
        case PyValue::Kind::Str: {
            auto n = parse_py_int_text(v->is_big() ? v->as_big() : v->as_str());
            if (!n) return std::nullopt;
            // The casts through unsigned types keep the low 64 bits of a larger number the parse
            // accepts, so 2^64 + 5 gives 5. The float case below clamps instead.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(*n)));
        }
        case PyValue::Kind::Float: {
            double f = v->as_float();
            // NaN and the infinities have no integer value and would slip past or distort the
            // range tests below.
            if (!std::isfinite(f)) return std::nullopt;
            double t = std::trunc(f);
            // The literal is 2^63 as a double. Both bounds must be tested before the cast, which
            // is undefined for a double outside the range of int64.
            if (t >= 9.2233720368547758e18) return INT64_MAX;
            if (t <= -9.2233720368547758e18) return INT64_MIN;
            return static_cast<std::int64_t>(t);
        }
        default: return std::nullopt;
    }
}

// Accepts three shapes: an array of sources, a single source, or a wrapper object. {"code": 0,
// "data": [{...}, 3]} gives the one object in data. Elements that are not objects are dropped
// without being counted. The value is taken over, so large sources are moved instead of copied.
std::vector<PyValue> collect_source_objects(PyValue value) {
    std::vector<PyValue> out;
    if (auto* arr = value.if_arr()) {
        for (auto& v : *arr)
            if (v.is_obj()) out.push_back(std::move(v));
        return out;
    }
    if (auto* obj = value.if_obj()) {
        // Tested by presence alone; a source whose address is empty is counted as skipped later.
        // The test must precede the wrapper search, which would otherwise take a source's own list
        // field for the list of sources.
        if (value.find("bookSourceUrl")) {
            out.push_back(std::move(value));
            return out;
        }
        for (auto& [k, v] : *obj) {
            if (auto* list = v.if_arr()) {
                for (auto& e : *list)
                    if (e.is_obj()) out.push_back(std::move(e));
                // The first list decides, even when it holds no objects; later members are not
                // looked at.
                return out;
            }
        }
    }
    return out;
}

}  // namespace

// Tries the text as a whole first, then looks for JSON wrapped in other text, such as `var s =
// [{...}];`. Openers are tried in order of position, so an outer array comes before the objects in
// it, and the first span that parses decides the result. Empty means nothing was found.
std::vector<PyValue> find_source_objects(std::string_view raw) {
    std::string_view text = raw;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = utf8::trim(text);
    if (text.empty()) return {};
    if (auto whole = parse_py_json(text)) return collect_source_objects(std::move(whole.value));

    // Openers among the first 4,096 characters, paired with their closers in
    // one pass over the text (strings skipped), instead of one scan per opener.
    std::size_t window_end = 0;
    // Steps by whole characters, so window_end is a byte offset that falls on a character border.
    for (std::size_t chars = 0; window_end < text.size() && chars < kScanWindow; ++chars) {
        char32_t cp = 0;
        window_end += utf8::next_char(text, window_end, cp);
    }
    std::vector<std::size_t> openers;
    // Takes openers inside strings too; the pass below gives those no closer, and they are then
    // passed over.
    for (std::size_t i = 0; i < window_end; ++i)
        if (text[i] == '{' || text[i] == '[') openers.push_back(i);
    if (openers.empty()) return {};
    std::map<std::size_t, std::size_t> close_of;
    std::vector<std::size_t> stack;
    bool in_string = false;
    // Begins at the first opener so that a stray quote in the text before it cannot turn the
    // string state around.
    for (std::size_t i = openers.front(); i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Openers past the window are pushed as well; without them their closers would be
            // paired with the wrong opener.
            stack.push_back(i);
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            // Kinds are not compared here: a ] can close a {, and the parse then rejects the span.
            // Only openers in the window are kept, which bounds the map.
            if (stack.back() < window_end) close_of[stack.back()] = i;
            stack.pop_back();
        }
    }
    std::size_t parsed_bytes = 0;
    for (std::size_t open : openers) {
        auto it = close_of.find(open);
        // No closer: the opener stood in a string or the text ends before it is closed.
        if (it == close_of.end()) continue;
        std::size_t len = it->second - open + 1;
        // Without the budget, thousands of nested openers could each have nearly the whole text
        // parsed again. With spans of 30 MB two are tried and the third ends the search.
        if (parsed_bytes + len > kMaxParsedSpanBytes) break;
        parsed_bytes += len;
        if (auto span = parse_py_json(text.substr(open, len))) return collect_source_objects(std::move(span.value));
    }
    return {};
}

// True once one of the listed rule fields holds a script: "@js:" at its start, "<js>" anywhere in
// either case, or a {{...}} that does not begin with $. So {{$.name}} passes, while {{key}} and an
// empty {{}} count as script. The search and explore addresses are not covered; import_sources
// tests those itself.
bool source_needs_js(const PyValue& source) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kGroups = {
        {"ruleSearch", {"bookList", "name", "author", "kind", "intro", "coverUrl", "bookUrl", "lastChapter", "wordCount", "updateTime"}},
        {"ruleExplore", {"bookList", "name", "author", "kind", "intro", "coverUrl", "bookUrl", "lastChapter", "wordCount", "updateTime"}},
        {"ruleBookInfo", {"init", "name", "author", "kind", "intro", "coverUrl", "tocUrl", "lastChapter", "wordCount", "updateTime"}},
        {"ruleToc", {"chapterList", "chapterName", "chapterUrl", "isVolume", "nextTocUrl", "updateTime"}},
        {"ruleContent", {"content", "nextContentUrl"}},
    };
    // The lazy match keeps templates apart: in "{{$.a}}{{b}}" a greedy one would see a single
    // template beginning with $ and miss the b.
    const auto& tpl = builtin_regex(R"(\{\{([\s\S]*?)\}\})");
    for (const auto& [group, fields] : kGroups) {
        const PyValue* g = source.find(group);
        if (!g || !g->is_obj()) continue;
        for (auto field : fields) {
            const PyValue* v = g->find(field);
            if (!v || !py_value_truthy(*v)) continue;
            std::string text = py_str_of_value(*v);
            std::string lower = unicode_lower(text);
            std::string_view lead = lower;
            while (!lead.empty() && utf8::is_white_space(static_cast<unsigned char>(lead[0]))) lead.remove_prefix(1);
            if (utf8::trim(lower).starts_with("@js:") || lead.starts_with("@js:")) return true;
            if (lower.find("<js>") != std::string::npos) return true;
            bool script = false;
            tpl.each(text, [&](const Regex::Match& m) {
                auto inner = utf8::trim(m.group(text, 1));
                if (inner.empty() || inner[0] != '$') {
                    script = true;
                    return false;
                }
                return true;
            });
            if (script) return true;
        }
    }
    return false;
}

namespace {

// A request's wait for a scan slot: `limit` and `gone` from its connection;
// a background job waits its turn without either.
struct ScanWait {
    // Without a limit the wait uses acquire and has no deadline.
    std::optional<std::chrono::milliseconds> limit;
    const Event* gone = nullptr;
};

// Shared by the request and the job. A link wins over pasted text when both are given. Refusals
// are thrown, and nothing is written before the whole text has been fetched, parsed and merged.
Task<ImportOut> import_sources(AppState& state, CallerId caller, std::optional<std::string> url_in,
                             std::optional<std::string> raw, ScanWait wait) {
    std::string url(utf8::trim(url_in.value_or("")));
    std::string text;
    if (!url.empty()) {
        auto split = fetch::split_url(url);
        if (!std::holds_alternative<fetch::UrlParts>(split) ||
            (std::get<fetch::UrlParts>(split).scheme != "http" && std::get<fetch::UrlParts>(split).scheme != "https"))
            throw bad_request("仅支持 http/https 链接");
        auto built = build_source_http_client(state, fetch::FetchCaller::user(caller).watching(wait.gone),
                                              std::chrono::seconds(8), std::chrono::seconds(120));
        if (auto* f = std::get_if<FetchFailure>(&built)) throw bad_gateway(f->message);
        auto& client = std::get<DownloadClient>(built);
        // Comes before the download, so a refused address is never fetched here; the fetch can
        // report Blocked as well and is answered the same way.
        auto refusal = co_await check_public_http_url(*client.client, url);
        if (refusal) {
            if (refusal->kind == FetchFailure::Kind::Blocked) throw forbidden("不允许访问内网地址");
            throw bad_gateway(refusal->message);
        }
        // One byte over the limit is asked for, so a file of exactly 32 MB passes and a larger one
        // shows by its size.
        auto res = co_await fetch_source_collection(state, client, url, kCollectionMaxBytes + 1);
        // Tested before the failure, so that a fetch cut short by the client's leaving is not
        // reported as an upstream error.
        if (client_has_gone(wait.gone)) throw client_gone_error();
        if (auto* f = std::get_if<FetchFailure>(&res)) {
            if (f->kind == FetchFailure::Kind::Blocked) throw forbidden("不允许访问内网地址");
            throw bad_gateway(f->message.empty() ? std::string("书源集合下载失败") : f->message);
        }
        auto& r = std::get<UpstreamResponse>(res);
        if (r.status >= 400) throw bad_gateway("上游返回 HTTP " + std::to_string(r.status));
        if (r.truncated || r.body.size() > kCollectionMaxBytes)
            throw bad_gateway("书源文件过大（超过 32MB），请换用更小的书源包");
        text = utf8::lossy(r.body);
    } else if (raw && !utf8::trim(*raw).empty()) {
        text = std::move(*raw);
    } else {
        throw bad_request("请提供书源集合链接或书源 JSON 文本");
    }

    // Scanning and parsing a large text is CPU work, and two at a time at most.
    auto& gate = state.bookstore->import_parses;
    // Taken only after the download, so a slow server does not hold up other imports. The lease
    // stays in `slot` until the function ends, so the database writes run under it too.
    SemaphoreLease slot;
    if (wait.limit)
        slot = co_await gate.acquire_for(state.runtime, *wait.limit, 1, wait.gone);
    else
        slot = co_await gate.acquire(state.runtime);
    if (!slot) refuse_wait(wait.gone, "a book source import", "书源导入繁忙，请稍后重试", 10);
    // Captures by reference: `text` lives in the coroutine's frame and must not change until the
    // scan has finished.
    auto scan = [&text] { return find_source_objects(text); };
    std::vector<PyValue> objects = co_await state.runtime.blocking(scan);
    if (objects.empty()) throw bad_request("未在该地址/文本中找到书源");

    // Counts every object found, duplicates included. Five objects, one without an address and two
    // sharing one, give total 5, skipped 1 and three left to write.
    std::int64_t total = static_cast<std::int64_t>(objects.size());
    std::int64_t skipped = 0, added = 0, updated = 0, js_sources = 0;
    std::vector<std::string> keys;
    // Maps an address to its index in `merged`; `keys` and `merged` grow together, so one index
    // fits both.
    std::map<std::string, std::size_t> position;
    std::vector<PyValue> merged;
    for (auto& obj : objects) {
        std::string key(utf8::trim(source_text_field(obj, "bookSourceUrl")));
        if (key.empty()) {
            ++skipped;
            continue;
        }
        if (auto it = position.find(key); it != position.end()) {
            // The last source with an address wins but keeps the place of the first, so keys[i]
            // still belongs to merged[i].
            merged[it->second] = std::move(obj);
            continue;
        }
        position.emplace(key, merged.size());
        keys.push_back(key);
        merged.push_back(std::move(obj));
    }
    if (keys.size() > kMaxImportSources)
        throw bad_request("单次导入不能超过 6000 个书源（去重后 " + std::to_string(keys.size()) + " 个）");

    auto tx = co_await state.pool.begin();
    // The user's row is locked first, so two imports of one user cannot both
    // insert the same new address.
    co_await tx.fetch_optional("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    // Address to row id for the rows the user already has; it decides between update and insert
    // below. It needs no update after an insert, since the keys are distinct.
    std::map<std::string, std::int64_t> existing;
    for (std::size_t start = 0; start < keys.size(); start += kExistingUrlChunk) {
        std::size_t end = std::min(keys.size(), start + kExistingUrlChunk);
        std::string sql = "SELECT id, url FROM book_sources WHERE user_id = ? AND url IN (";
        db::Params params{caller};
        sql += db::placeholders(end - start) + ")";
        for (std::size_t i = start; i < end; ++i) params.emplace_back(keys[i]);
        auto rows = co_await tx.query(std::move(sql), std::move(params));
        for (const auto& r : rows.rows) existing[r.get<std::string>("url")] = r.get<std::int64_t>("id");
    }
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const PyValue& obj = merged[i];
        const std::string& key = keys[i];
        std::string name(utf8::trim(source_text_field(obj, "bookSourceName")));
        // A long address is skipped, not cut, because it is the key by which a later import finds
        // the row.
        if (name.empty() || utf8::char_count(key) > kMaxSourceUrlChars) {
            ++skipped;
            continue;
        }
        const PyValue* tv = obj.find("bookSourceType");
        // A missing type, 0 and false all become "0", the type for text sources.
        std::string type_text = (!tv || !py_value_truthy(*tv)) ? std::string("0") : std::string(utf8::trim(py_str_of_value(*tv)));
        std::string search_url(utf8::trim(source_text_field(obj, "searchUrl")));
        std::string explore_url(utf8::trim(source_text_field(obj, "exploreUrl")));
        // With neither address there is no way to reach a book through the source.
        if (search_url.empty() && explore_url.empty()) {
            ++skipped;
            continue;
        }
        // Unsupported sources are stored too, with the reason, and count as added or updated;
        // js_sources is a part of those, not a further group.
        bool supported = true;
        std::optional<std::string> reason;
        if (type_text.empty() || type_text == "0") {
            if (search_url.starts_with("@js:") || explore_url.starts_with("@js:") || source_needs_js(obj)) {
                supported = false;
                reason = "需要 JS 引擎，暂不支持";
                ++js_sources;
            }
        } else {
            supported = false;
            reason = "仅支持文字书源（type=" + type_text + "）";
        }
        auto sort = sort_of(obj.find("customOrder"));
        std::string group(utf8::take_chars(utf8::trim(source_text_field(obj, "bookSourceGroup")), 200));
        std::optional<std::string> group_opt = group.empty() ? std::nullopt : std::optional<std::string>(group);
        std::string json = py_json_text(obj, PyJsonStyle::Spaced);
        auto explore_count = static_cast<std::int64_t>(parse_explore_entries(obj.find("exploreUrl")).size());
        // Cut after the reason was built, so the reason still shows the full type.
        std::string type(utf8::take_chars(type_text, 8));
        if (type.empty()) type = "0";
        name = std::string(utf8::take_chars(name, 200));
        if (auto it = existing.find(key); it != existing.end()) {
            // Leaves `enabled` untouched, so importing again does not undo a switch made since;
            // the source's own flag counts only on insert.
            co_await tx.execute(
                "UPDATE book_sources SET name = ?, `type` = ?, group_name = ?, json = ?, sort = ?, supported = ?, "
                "unsupported_reason = ?, explore_count = ?, updated_at = NOW() WHERE id = ?",
                name, type, group_opt, json, sort, supported ? 1 : 0, reason, explore_count, it->second);
            ++updated;
        } else {
            co_await tx.execute(
                "INSERT INTO book_sources (user_id, name, url, group_name, `type`, enabled, supported, "
                "unsupported_reason, json, sort, explore_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, NOW(), NOW())",
                caller, name, key, group_opt, type, source_enabled_flag(obj) ? 1 : 0, supported ? 1 : 0, reason, json,
                sort, explore_count);
            ++added;
        }
    }
    co_await tx.commit();
    co_return ImportOut{added, updated, skipped, total, js_sources};
}

}  // namespace

// Not a coroutine: the input is moved into import_sources, whose task is handed on as it is.
Task<ImportOut> import_book_sources(AppState& state, CallerId caller, SourceImportIn in, const Event* gone) {
    return import_sources(state, caller, std::move(in.url), std::move(in.raw),
                          ScanWait{state.bookstore->import_parse_wait, gone});
}

namespace {

// Seconds since the epoch, with fractions. A job's start, finish and elapsed time all use this
// clock and must keep to it, or their differences mean nothing.
double wall_seconds(Process& state) {
    return std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count();
}

// Takes its arguments by value and holds the state, since they must outlast the request that
// started the job.
Task<void> run_source_import_job(std::shared_ptr<AppState> shared, std::string id, CallerId caller,
                                 SourceImportIn in) {
    AppState& state = *shared;
    std::optional<std::string> result, error;
    try {
        // The job outlives its request: it waits for its turn however long.
        auto r = co_await import_sources(state, caller, std::move(in.url), std::move(in.raw), ScanWait{});
        result = record_text<record_style::py>(r);
    } catch (const AppError& e) {
        // A 422 list means nothing to the job's reader.
        error = e.kind() == ErrorKind::ValidationIssues ? std::string("导入失败") : app_error_to_string(e);
    } catch (const std::exception&) {
        error = std::string(kInternalMessage);
    }
    // Reached after success and after either catch, with one of result and error set. A job left
    // unfinished would go on looking like a running one.
    state.bookstore->import_jobs.finish(id, wall_seconds(state), std::move(result), std::move(error));
}

}  // namespace

Task<ImportJobStartOut> start_import_job(std::shared_ptr<AppState> shared, CallerId caller, SourceImportIn in) {
    AppState& state = *shared;
    std::string id = reading::uuid4_hex();
    // Registers the job before any work starts, so a second request is turned away while the first
    // job is running.
    if (!state.bookstore->import_jobs.start(id, caller, wall_seconds(state)))
        throw conflict("已有导入任务正在进行，请等待完成后再试");
    // `id` is copied into the job here, because the reply below moves it away.
    co_await state.detached_work.start(OwnBound{"one import job per user: import_jobs refuses a second"},
                                       run_source_import_job(shared, id, caller, std::move(in)));
    co_return ImportJobStartOut{std::move(id)};
}

// Another user's job gets the same answer as an unknown one, so the reply does not reveal that the
// id exists.
ImportJobOut get_import_job(AppState& state, CallerId caller, std::string_view job_id) {
    auto job = state.bookstore->import_jobs.get(std::string(job_id));
    if (!job || job->owner.value != caller.value) throw not_found("导入任务不存在或已过期");
    // A finished job's time stands still at its end; a running one is measured up to now.
    double end = job->finished ? job->finished_at : wall_seconds(state);
    double ms = (end - job->started_at) * 1000;
    // 1.25 s gives 1250. NaN and values near the limits of int64 are handled before the cast,
    // which would be undefined for them.
    std::int64_t elapsed = std::isnan(ms) ? 0 : ms >= 9.2e18 ? INT64_MAX : ms <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(ms);
    ImportJobOut out{std::string(job_id), job->status, elapsed, std::nullopt, job->error};
    // Put in as a fragment because the text is JSON already; as a plain string it would be quoted
    // and escaped.
    if (job->result_json) out.result = JsonFragment{*job->result_json};
    return out;
}

}  // namespace pagelark::services::bookstore
