/*
 * Finds an identifier in the pasted text and answers its citation from the cache or from arXiv or
 * Crossref. The main coroutine recognises the identifier, derives the cache key, tries the cache
 * and only then sends a request through the fetch client. Each service has a coroutine that builds
 * the URL, shares the single GET, and turns the parser's typed failure into an AppError. Those
 * errors travel as values up to the main coroutine, which decides what is cached before it throws.
 * The cache is shared by all requests and guards its map with its own mutex.
 */
#include "services/literature/lookup.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "config.hpp"
#include "core/query.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/fetch/guard.hpp"
#include "services/literature/cache.hpp"
#include "services/literature/sources.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::literature {

namespace {


constexpr std::string_view kNothingRecognised = "未识别出 DOI 或 arXiv 编号，请粘贴文献链接或编号";

// Each pattern has exactly one capturing group, the identifier; further groups have to be
// non-capturing, since first_group reads index 1. The link patterns stop at "?" and "#", which
// drops a query or fragment from the identifier.
struct Patterns {
    Regex arxiv_url{R"((?i)arxiv\.org/(?:abs|pdf)/([^\s"<>?#]+))"};
    Regex doi_url{R"((?i)(?:dx\.)?doi\.org/([^\s"<>?#]+))"};
    Regex bare_doi{R"(\b(10\.\d{4,9}/[^\s"<>]+))"};
    Regex arxiv_new{R"(\b(\d{4}\.\d{4,5}(?:v\d+)?)\b)"};
    Regex arxiv_old{R"(\b([a-z][a-z-]*(?:\.[A-Z]{2})?/\d{7})\b)"};
};

// Compiled once on first use and shared from then on; initialisation of a function-local static is
// thread-safe.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// The first group of the leftmost match.
std::optional<std::string> first_group(const Regex& re, std::string_view text) {
    std::vector<std::string> groups;
    if (!re.first(text, groups)) return std::nullopt;
    return std::move(groups[1]);
}

bool is_trailing_punct(char32_t c) {
    switch (c) {
        case '"': case '\'': case ')': case ',': case '.': case ':': case ';': case '>': case ']': case '}':
        // Full-width and ideographic marks are included because a link pasted from Chinese text is
        // often followed directly by one of them.
        case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0x3002:
            return true;
        default:
            return false;
    }
}

bool is_letter_or_digit(char32_t c) {
    if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Runs before the URL is built, so an identifier with, say, "%" or "&" ends as a bad request
// without any traffic. Letters and digits are judged by Unicode, not ASCII.
bool valid_arxiv_id(std::string_view id) {
    std::size_t i = 0;
    while (i < id.size()) {
        char32_t cp;
        i += utf8::next_char(id, i, cp);
        if (cp == '-' || cp == '.' || cp == '/' || cp == '_') continue;
        if (!is_letter_or_digit(cp)) return false;
    }
    return true;
}

// A setting that is unset or blank gives the fallback. Trailing slashes are dropped because
// callers append a path that begins with one.
std::string setting_base(const Process& state, std::string_view key, std::string_view fallback) {
    std::string base(fallback);
    if (state.environment) {
        if (auto v = state.environment->get(key); v && !utf8::trim_ascii(*v).empty())
            base = std::string(utf8::trim_ascii(*v));
    }
    while (base.ends_with('/')) base.pop_back();
    return base;
}

struct Fetched {
    int status = 0;
    std::string body;
};

// One capped GET of `source`: its answer, or the Bad Gateway of a client that
// cannot be built (with the client's message) or of an exchange that fails.
Task<std::variant<Fetched, AppError>> fetch_once(AppState& state, fetch::FetchCaller caller, std::string url,
                                                 std::string_view source) {
    std::unique_ptr<fetch::FetchClient> client;
    try {
        client = fetch::build_fetch_client(*state.fetch_guard, std::move(caller), state.literature->fetch_timeout);
    } catch (const AppError& e) {
        co_return bad_gateway(e.text());
    }
    std::optional<fetch::CappedResponse> res;
    std::vector<std::pair<std::string, std::string>> no_headers;
    try {
        res = co_await fetch::send_capped_get(*client, url, "*/*", no_headers, kLookupBodyCap);
    } catch (const std::exception&) {
        // Any exception leaves res empty, so it meets the same Bad Gateway as an answer that never
        // came; its own text is not passed on.
        res.reset();
    }
    if (!res) co_return bad_gateway(std::string(source) + " 请求失败，请稍后再试");
    co_return Fetched{res->status, utf8::lossy(res->body)};
}

// The record, or the AppError of the failure.
using Outcome = std::variant<CitationRecord, AppError>;

// The id is held by reference across suspensions, so the caller must keep it alive until the task
// ends; lookup_literature_query does so by awaiting it at once with the id in its own frame.
Task<Outcome> lookup_arxiv(AppState& state, fetch::FetchCaller caller, const std::string& id) {
    if (!valid_arxiv_id(id)) co_return bad_request("arXiv 编号格式不合法");
    // "/" stays unescaped for old-style numbers such as "hep-th/9901001".
    auto url = setting_base(state, "ARXIV_API_BASE", kDefaultArxivApiBase) +
               "/api/query?id_list=" + percent_quote(id, "/.") + "&max_results=1";
    auto fetched = co_await fetch_once(state, std::move(caller), std::move(url), "arXiv");
    if (auto* e = std::get_if<AppError>(&fetched)) co_return std::move(*e);
    const auto& [status, body] = std::get<Fetched>(fetched);
    auto outcome = parse_arxiv_atom(id, status, body);
    if (auto* rec = std::get_if<CitationRecord>(&outcome)) co_return std::move(*rec);
    const auto& f = std::get<SourceFailure>(outcome);
    switch (f.kind) {
        case SourceFailure::Kind::HttpStatus: co_return bad_gateway("arXiv 返回 HTTP " + std::to_string(f.status));
        case SourceFailure::Kind::Unreadable: co_return bad_gateway("arXiv 返回格式异常");
        case SourceFailure::Kind::NotFound: break;
    }
    co_return not_found("arXiv 未收录该编号，请检查");
}

AppError crossref_status_error(const SourceFailure& f) {
    switch (f.kind) {
        case SourceFailure::Kind::NotFound: return not_found("Crossref 未收录该 DOI，请检查编号");
        case SourceFailure::Kind::HttpStatus: return bad_gateway("Crossref 返回 HTTP " + std::to_string(f.status));
        case SourceFailure::Kind::Unreadable: break;
    }
    return bad_gateway("Crossref 返回格式异常");
}

Task<Outcome> lookup_crossref(AppState& state, fetch::FetchCaller caller, const std::string& doi) {
    // With no extra safe characters the slash is escaped too: "10.1000/abc" becomes
    // "10.1000%2Fabc" and stays one path segment.
    auto url = setting_base(state, "CROSSREF_API_BASE", kDefaultCrossrefApiBase) + "/works/" + percent_quote(doi, "");
    auto fetched = co_await fetch_once(state, std::move(caller), std::move(url), "Crossref");
    if (auto* e = std::get_if<AppError>(&fetched)) co_return std::move(*e);
    const auto& [status, body] = std::get<Fetched>(fetched);
    auto outcome = map_crossref_work(doi, status, body);
    if (auto* rec = std::get_if<CitationRecord>(&outcome)) co_return std::move(*rec);
    co_return crossref_status_error(std::get<SourceFailure>(outcome));
}

}  // namespace

LiteratureCache::LiteratureCache(NowFn now) : now_(std::move(now)) {}

// Hands out a copy made under the lock, so callers may use it while another thread replaces or
// evicts the entry. Expired entries are removed only when their key is asked for or when put needs
// room.
std::optional<LiteratureCache::Value> LiteratureCache::get(const std::string& key) {
    auto now = now_();
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (it->second.expires_at < now) {
        map_.erase(it);
        return std::nullopt;
    }
    return it->second.value;
}

void LiteratureCache::put(const std::string& key, Value value) {
    // The lifetime has to be chosen before the value is moved into the entry.
    auto lifetime = std::holds_alternative<CitationRecord>(value) ? std::chrono::seconds(3600) : std::chrono::seconds(300);
    Entry entry{std::move(value), now_() + lifetime};
    std::lock_guard lock(mutex_);
    // Replacing a held key does not grow the map, so it returns before the eviction and costs no
    // other entry its place.
    if (auto it = map_.find(key); it != map_.end()) {
        it->second = std::move(entry);
        return;
    }
    if (map_.size() >= kLiteratureCacheCapacity) {
        // A linear scan is enough for 256 entries. Expired entries have the earliest times and go
        // first; of a failure and a record stored together, the failure goes, at 300 s against
        // 3600 s.
        auto first = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it)
            if (it->second.expires_at < first->second.expires_at) first = it;
        map_.erase(first);
    }
    map_.emplace(key, std::move(entry));
}

std::size_t LiteratureCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

std::string trim_trailing_punct(std::string_view text) {
    for (;;) {
        if (text.empty()) break;
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The step back passed over UTF-8 continuation bytes (10xxxxxx), so a three-byte mark such
        // as U+3002 is decoded and removed whole, never split.
        char32_t cp;
        utf8::next_char(text, start, cp);
        if (!is_trailing_punct(cp)) break;
        text = text.substr(0, start);
    }
    return std::string(text);
}

std::string percent_quote(std::string_view text, std::string_view safe) {
    return percent_encode(text, "-._~" + std::string(safe));
}

// The order settles texts that match several patterns. A DOI such as "10.48550/arXiv.1706.03762"
// also contains a new-style arXiv number, so DOIs are tried before bare numbers. Only the link and
// DOI patterns can run into following punctuation and need trimming; the number patterns end at a
// word boundary.
std::optional<RecognisedId> recognise_identifier(std::string_view query) {
    auto text = utf8::trim(query, true);
    const auto& p = patterns();
    if (auto g = first_group(p.arxiv_url, text)) return RecognisedId{"arxiv", trim_trailing_punct(*g)};
    auto doi = first_group(p.doi_url, text);
    if (!doi) doi = first_group(p.bare_doi, text);
    if (doi) return RecognisedId{"doi", trim_trailing_punct(*doi)};
    if (auto g = first_group(p.arxiv_new, text)) return RecognisedId{"arxiv", std::move(*g)};
    if (auto g = first_group(p.arxiv_old, text)) return RecognisedId{"arxiv", std::move(*g)};
    return std::nullopt;
}

// DOIs are case-insensitive, so "10.1000/ABC" and "10.1000/abc" share one entry. The kind keeps
// the two services apart, and the root locale keeps the key independent of the host's language.
std::string literature_cache_key(const RecognisedId& id) {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(id.identifier.data(), static_cast<std::int32_t>(id.identifier.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return id.kind + ":" + lower;
}

Task<CitationRecord> lookup_literature_query(AppState& state, CallerId caller, LookupIn in, const Event* gone) {
    auto id = recognise_identifier(in.query);
    if (!id) throw bad_request(kNothingRecognised);
    auto key = literature_cache_key(*id);
    // A stored failure is thrown again as a Bad Gateway without a new request. No lock spans this
    // check and the later put, so two simultaneous look-ups of one key may both fetch; the later
    // put then replaces the earlier.
    if (auto hit = state.literature->cache.get(key)) {
        if (auto* rec = std::get_if<CitationRecord>(&*hit)) co_return *rec;
        throw bad_gateway(std::get<std::string>(*hit));
    }
    std::optional<Outcome> outcome;
    auto who = fetch::FetchCaller::user(caller).watching(gone);
    if (id->kind == "doi")
        outcome = co_await lookup_crossref(state, std::move(who), id->identifier);
    else
        outcome = co_await lookup_arxiv(state, std::move(who), id->identifier);
    if (auto* rec = std::get_if<CitationRecord>(&*outcome)) {
        state.literature->cache.put(key, *rec);
        co_return *rec;
    }
    // A look-up cut for a client that left says nothing of the identifier.
    if (client_has_gone(gone)) throw client_gone_error();
    auto& err = std::get<AppError>(*outcome);
    // Only Bad Gateway errors are kept. An unknown or malformed identifier is not cached, so
    // asking again runs the look-up again.
    if (err.kind() == ErrorKind::BadGateway) state.literature->cache.put(key, err.text());
    throw err;
}

}  // namespace pagelark::services::literature
