/*
 * Recognises links to videos of one site, asks the site's view API about them and appends the
 * answer to a note as a quoted Markdown card, with a cover if the note has none.
 * enrich_note_from_bilibili drives it: the link becomes a reference, ask_view_api follows a short
 * link to its video and fetches the JSON, extract_video_info reduces that to plain fields and
 * render_video_card writes them as text. Ordinary misses travel up as nullopt, and exceptions from
 * the API request are caught in the driver. The marker that opens a card also tells a later run
 * that the note already has one.
 */
#include "services/video_site/video_site.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/query.hpp"
#include "core/regex.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/categories/enrichment.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/html.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_stamp.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {


// 8 * 1024 * 1024, passed to send_capped_get as the cap on the API's answer.
constexpr std::size_t kViewApiCap = 8'388'608;
// Counts requests, not redirects: with 3, a chain whose third answer still points away from a
// video page is given up.
constexpr int kShortLinkRequests = 3;
constexpr std::string_view kApiUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

struct LinkPatterns {
    explicit LinkPatterns(const std::string& d)
        : bv("(?i)" + d + "/video/(BV[1-9A-Za-z]{8,10})"), av("(?i)" + d + "/video/av(\\d+)") {}
    Regex bv;
    Regex av;
};

// An unescaped dot would match any character: "bilibili.com" becomes "bilibili\.com".
std::string escape_dots(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Compiled once per domain (the site's, or a test's).
const LinkPatterns& link_patterns(const std::string& domain) {
    static std::mutex mu;
    // Entries are never erased or replaced, so the reference returned below stays usable after the
    // lock is released. The map itself is never freed, so that also holds while statics are
    // destroyed at exit.
    static std::map<std::string, std::unique_ptr<LinkPatterns>>* cache = new std::map<std::string, std::unique_ptr<LinkPatterns>>();
    std::lock_guard lock(mu);
    auto& slot = (*cache)[domain];
    // A new slot holds a null pointer. If compiling the patterns throws, it stays null and the
    // next call for the domain tries again.
    if (!slot) {
        slot = std::make_unique<LinkPatterns>(escape_dots(domain));
    }
    return *slot;
}

// The callback returns false to end the walk at the first match; nullopt means there was none.
std::optional<std::string> first_capture(const Regex& re, std::string_view text) {
    std::optional<std::string> out;
    re.each(text, [&](const Regex::Match& m) {
        out = std::string(m.group(text, 1));
        return false;
    });
    return out;
}

// The host of a netloc as written (no case folding).
std::string_view netloc_host(std::string_view netloc) {
    if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
    if (!netloc.empty() && netloc.front() == '[') {
        // An IPv6 host is full of colons, so it is cut at its bracket and not at the first ':':
        // "[::1]:8080" gives "::1".
        auto close = netloc.find(']');
        return netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    }
    return netloc.substr(0, netloc.find(':'));
}

std::string form_encode(std::string_view s) { return percent_encode(s, "-._~", true); }

// A null `stat`, a missing counter and one that is not an integer all count as 0.
std::int64_t stat_count(const PyValue* stat, std::string_view key) {
    const PyValue* v = stat ? stat->find(key) : nullptr;
    return v && v->is_int() ? v->as_int() : 0;
}

// Casting a double outside the 64-bit range is undefined behaviour, so the limits are tested
// before the cast. 2^63 is exact as a double while the largest int64 is not, hence >= on that
// side; -2^63 itself fits, hence the strict < on the other. Infinities end up at the limits and
// NaN at 0.
std::int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    constexpr double two63 = 9223372036854775808.0;
    if (d >= two63) return std::numeric_limits<std::int64_t>::max();
    if (d < -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

// One decimal, dropped when it is zero: 12345 by 10000 gives "1.2", 20000 gives "2". Rounding
// comes first, so 99999 prints as "10.0" and ends as "10".
std::string scaled(std::int64_t n, double unit, std::string_view suffix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / unit);
    std::string s = buf;
    for (std::size_t p; (p = s.find(".0")) != std::string::npos;) s.erase(p, 2);
    s += suffix;
    return s;
}


// Strips the card's white-space set from the end only.
std::string strip_trailing(std::string_view s) {
    while (!s.empty()) {
        // Walk back to the start of the last character.
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        char32_t cp = 0;
        utf8::next_char(s, i, cp);
        if (!utf8::is_white_space(cp, true)) break;
        s.remove_suffix(s.size() - i);
    }
    return std::string(s);
}

// A reference the API can take: `kind` becomes the name of the query parameter, so a "short" one
// has to be resolved first.
struct Resolved {
    std::string kind;
    std::string id;
};

// Follows redirects by hand until a Location names a video page, which is read for its id and not
// requested. An answer that is no redirect, or a Location that is missing or cannot be joined,
// ends the search with nullopt.
Task<std::optional<Resolved>> resolve_short_link(fetch::FetchClient& client, std::string url, const VideoSite& site) {
    const std::string video_path = site.domain + "/video/";
    for (int request = 0; request < kShortLinkRequests; ++request) {
        // Every hop is checked (and pinned) before it is requested.
        co_await fetch::check_public_host(client, url);
        // Only the status and the Location header are used here, hence the cap of 1.
        auto res = co_await fetch::fetch_url_capped(client, url, "*/*", 1);
        if (!fetch::is_redirect_status(res.status)) co_return std::nullopt;
        auto location = fetch::redirect_location(res);
        if (!location) co_return std::nullopt;
        // A Location may be relative, so it is resolved against the URL just requested.
        auto next = fetch::join_url_whatwg(url, *location);
        if (!next) co_return std::nullopt;
        if (next->find(video_path) != std::string::npos) {
            // A target with the video path but no readable id ends the search instead of using up
            // another request.
            auto ref = parse_bilibili_video_ref(*next, site);
            if (!ref || ref->kind == "short") co_return std::nullopt;
            co_return Resolved{ref->kind, ref->id};
        }
        url = std::move(*next);
    }
    co_return std::nullopt;
}

// Gives a copy of the answer's `data` object. An HTTP error, unreadable JSON or an error code from
// the API yields nullopt, while exceptions of the fetch layer pass through to the caller.
Task<std::optional<PyValue>> ask_view_api(Process& state, fetch::FetchCaller caller, const BilibiliVideoRef& ref,
                                          const VideoSite& site) {
    auto client = fetch::build_fetch_client(*state.fetch_guard, std::move(caller), std::chrono::seconds(8));
    Resolved target{ref.kind, ref.id};
    if (ref.kind == "short") {
        auto resolved = co_await resolve_short_link(*client, ref.id, site);
        if (!resolved) co_return std::nullopt;
        target = std::move(*resolved);
    }
    std::string url = site.api_base + "/x/web-interface/view?" + form_encode(target.kind) + "=" + form_encode(target.id);
    co_await fetch::check_public_host(*client, url);
    const std::vector<std::pair<std::string, std::string>> extra{{"User-Agent", std::string(kApiUserAgent)},
                                                                 {"Referer", site.home}};
    auto res = co_await fetch::send_capped_get(*client, url, "application/json,*/*", extra, kViewApiCap);
    if (res.status >= 400) co_return std::nullopt;
    auto parsed = parse_py_json(utf8::lossy(res.body));
    if (!parsed || !parsed.value.is_obj()) co_return std::nullopt;
    const PyValue* code = parsed.value.find("code");
    // The API reports its own errors inside the JSON, so a good HTTP status is not enough: `code`
    // must be the integer 0.
    if (!code || !code->is_int() || code->as_int() != 0) co_return std::nullopt;
    const PyValue* data = parsed.value.find("data");
    if (!data || !data->is_obj()) co_return std::nullopt;
    co_return *data;
}

}  // namespace

const VideoSite& default_video_site() {
    static const VideoSite site{"bilibili.com", "https://api.bilibili.com", "https://www.bilibili.com/",
                                "https://space.bilibili.com/", {"b23.tv", "bili2233.cn"}};
    return site;
}

std::optional<BilibiliVideoRef> parse_bilibili_video_ref(const std::optional<std::string>& url,
                                                         const VideoSite& site) {
    if (!url) return std::nullopt;
    const auto& patterns = link_patterns(site.domain);
    if (auto bv = first_capture(patterns.bv, *url)) return BilibiliVideoRef{"bvid", std::move(*bv)};
    if (auto av = first_capture(patterns.av, *url)) return BilibiliVideoRef{"aid", std::move(*av)};
    auto parts = fetch::split_url(*url);
    auto* split = std::get_if<fetch::UrlParts>(&parts);
    if (!split) return std::nullopt;
    std::string_view host = netloc_host(split->netloc);
    if (host.empty()) return std::nullopt;
    bool short_host = std::find(site.short_hosts.begin(), site.short_hosts.end(), host) != site.short_hosts.end();
    // The id of a short link is the whole URL, since resolve_short_link has to request it.
    if (short_host && (url->starts_with("http://") || url->starts_with("https://")))
        return BilibiliVideoRef{"short", *url};
    return std::nullopt;
}

// Reads an integer from whatever JSON scalar arrives. Null and false give 0, true gives 1, and
// floats lose their fraction; numbers out of range are clamped, but strings out of range are
// refused. A string may hold blanks around an optional minus and decimal digits: " 42 " gives 42,
// while "+5" and "4.2" give nullopt, as do arrays and objects.
std::optional<std::int64_t> lenient_json_int(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Null: return 0;
        case PyValue::Kind::Bool: return v.as_bool() ? 1 : 0;
        case PyValue::Kind::Int: return saturate(static_cast<double>(v.as_int()));
        case PyValue::Kind::Big: return saturate(std::strtod(v.as_big().c_str(), nullptr));
        case PyValue::Kind::Float: return saturate(v.as_float());
        case PyValue::Kind::Str: {
            std::string_view t = utf8::trim(v.as_str(), true);
            bool negative = !t.empty() && t.front() == '-';
            if (negative) t.remove_prefix(1);
            if (t.empty()) return std::nullopt;
            // The loop lets values up to 2^63 pass, one more than int64 holds, so that
            // "-9223372036854775808" can be read; a positive 2^63 is refused after it. Checking at
            // every digit keeps the next multiplication far inside 128 bits.
            unsigned __int128 acc = 0;
            for (char c : t) {
                if (c < '0' || c > '9') return std::nullopt;
                acc = acc * 10 + static_cast<unsigned>(c - '0');
                if (acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
            }
            if (!negative && acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            // Negated while still 128 bits wide, because 2^63 has no positive int64 form.
            if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(acc));
            return static_cast<std::int64_t>(acc);
        }
        default: return std::nullopt;
    }
}

// 9999 stays "9999", 12345 becomes "1.2万" and 123456789 becomes "1.2亿". The unit is chosen before
// rounding, so 99999999 shows as "10000万". A value that cannot be read gives "0".
std::string format_video_count(const PyValue& value) {
    auto n = lenient_json_int(value);
    if (!n) return "0";
    std::int64_t v = *n;
    // |v| by magnitude without overflowing at the minimum.
    unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    if (mag < 10'000) return std::to_string(v);
    if (mag < 100'000'000) return scaled(v, 10'000.0, "万");
    return scaled(v, 100'000'000.0, "亿");
}

// Hours appear only from 3600 seconds on: 3725 gives "1:02:05" and 65 gives "1:05". Negative and
// unreadable values give "0:00".
std::string format_video_duration(const PyValue& value) {
    auto n = lenient_json_int(value);
    if (!n) return "0:00";
    std::int64_t s = *n < 1 ? 0 : *n;
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

// Null in, null out: a member of a missing object can be asked for without a check, as
// extract_video_info does with `owner`.
PyValue json_member(const PyValue& object, std::string_view key) {
    if (!object.is_obj()) return PyValue();
    const PyValue* v = object.find(key);
    return v ? *v : PyValue();
}

// A value that is neither string nor null is taken as its compact JSON text, so the number 42
// reads as "42".
std::string json_text_field(const PyValue& value, std::size_t limit) {
    std::string text;
    if (value.is_null()) return {};
    if (value.is_str())
        text = value.as_str();
    else
        write_py_json(value, text, PyJsonStyle::Compact);
    return fetch::clean_html_text(text, limit).value_or("");
}

// Missing members leave an empty string, a null value or 0, so partial data still makes a card.
// Uploader id, date and duration stay raw JSON values, and render_video_card interprets them.
VideoInfo extract_video_info(const PyValue& data) {
    VideoInfo info;
    PyValue owner = json_member(data, "owner");
    PyValue stat = json_member(data, "stat");
    info.owner_name = json_text_field(json_member(owner, "name"), 60);
    info.owner_mid = json_member(owner, "mid");
    info.pubdate = json_member(data, "pubdate");
    info.duration = json_member(data, "duration");
    info.desc = json_text_field(json_member(data, "desc"), 200);
    const PyValue* s = stat.is_obj() ? &stat : nullptr;
    info.view = stat_count(s, "view");
    info.danmaku = stat_count(s, "danmaku");
    info.reply = stat_count(s, "reply");
    info.favorite = stat_count(s, "favorite");
    info.coin = stat_count(s, "coin");
    info.share = stat_count(s, "share");
    info.like = stat_count(s, "like");
    PyValue pic = json_member(data, "pic");
    if (pic.is_str()) {
        std::string p = pic.as_str();
        // Steps past the 8 characters just written in place of 7. Addresses that already use https
        // do not contain the searched text and stay as they are.
        for (std::size_t at = 0; (at = p.find("http://", at)) != std::string::npos; at += 8) p.replace(at, 7, "https://");
        info.pic = std::move(p);
    }
    return info;
}

// Each line the card starts begins with "> ", which makes it one block quote. The marker must stay
// in the output, since enrich_note_from_bilibili searches for it.
std::string render_video_card(const VideoInfo& info, const VideoSite& site) {
    std::string name = info.owner_name.empty() ? std::string("未知UP主") : info.owner_name;
    std::string out = "> ";
    out += kVideoCardMarker;
    out += "：";
    // Without a usable uploader id there is no page to link to, so the bare name is shown.
    if (info.owner_mid.is_int() && info.owner_mid.as_int() != 0)
        out += "[" + name + "](" + site.user_page_base + std::to_string(info.owner_mid.as_int()) + ")";
    else
        out += name;
    std::string date = "未知";
    if (auto secs = lenient_json_int(info.pubdate)) {
        std::time_t t = static_cast<std::time_t>(*secs);
        std::tm tm{};
        char buf[64];
        // localtime_r returns null when the year does not fit its field, as with a clamped extreme
        // value; the date then stays "未知".
        if (::localtime_r(&t, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) > 0) date = buf;
    }
    out += "\n> 发布 " + date + " · 时长 " + format_video_duration(info.duration);
    const std::pair<std::string_view, std::int64_t> counters[] = {
        {"播放", info.view}, {"弹幕", info.danmaku}, {"点赞", info.like},  {"投币", info.coin},
        {"收藏", info.favorite}, {"转发", info.share}, {"评论", info.reply}};
    for (const auto& [label, n] : counters) {
        out += " · ";
        out += label;
        out += ' ';
        out += format_video_count(PyValue(n));
    }
    if (!info.desc.empty()) out += "\n> " + info.desc;
    return out;
}

Task<bool> enrich_note_from_bilibili(AppState& state, fetch::FetchCaller caller, db::NoteRow& row) {
    const VideoSite& site = *state.video_site;
    auto ref = parse_bilibili_video_ref(row.source_url, site);
    if (!ref) co_return false;
    std::optional<PyValue> data;
    try {
        // `caller` is copied here because the cover fetch below still needs it.
        data = co_await ask_view_api(state, caller, *ref, site);
    } catch (const std::exception&) {
        // Refused hops, transport failures: no facts.
        co_return false;
    }
    if (!data) co_return false;
    VideoInfo info = extract_video_info(*data);
    std::string old = row.content.value_or("");
    // A note that already has a card skips this part but can still get a cover.
    if (old.find(kVideoCardMarker) == std::string::npos) {
        std::string content = strip_trailing(old) + "\n\n" + render_video_card(info, site);
        try {
            // An edit made meanwhile wins: the card goes only onto the text read.
            auto r = co_await write_note(
                state, UserId{row.user_id.value_or(0)}, NoteId{row.id},
                "UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ? AND content <=> ? AND "
                "deleted_at IS NULL",
                db::detail::make_params(content, row.id, row.content));
            // The row follows the database only after a successful update. If the stored text has
            // changed since it was read, no row matches and `row` keeps the old text. The
            // null-safe <=> lets a note whose content is NULL match as well, which a plain = would
            // not.
            if (r.rows_affected > 0) row.content = std::move(content);
        } catch (const std::exception&) {
        }
    }
    // Does not depend on the card having been written; a cover the note already has is kept.
    if (!row.cover_url && !info.pic.empty()) {
        if (auto image = co_await fetch_cover_image(state, std::move(caller), info.pic)) co_await update_note_cover(state, row, *image);
    }
    co_return true;
}

}  // namespace pagelark::services
