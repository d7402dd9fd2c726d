/*
 * Builds request URLs and reads the listings that WebDAV servers send back. A PROPFIND answer
 * passes through a forward tag scanner that collects one raw entry per response element; those
 * entries are then turned into names, sizes and dates. The scanner matches tags by local name and
 * checks neither nesting nor namespaces, so loosely written answers still yield entries.
 * Unreadable sizes and dates do not fail a listing. No state is kept between calls.
 */
#include "services/user_backup/webdav_text.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/query.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::user_backup {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes of multi-byte
// characters are encoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string_view trim(std::string_view s) { return utf8::trim(s, true); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the text between the angle brackets. "D:response xmlns:D=..." is cut at the space to
// "D:response" and then to "response"; stopping at a slash makes "D:collection/" give
// "collection".
std::string_view local_name(std::string_view inner) {
    std::size_t end = 0;
    while (end < inner.size() && !is_space(inner[end]) && inner[end] != '/') ++end;
    std::string_view name = inner.substr(0, end);
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Reads an optional sign and digits, nothing else. from_chars does not take a leading plus, so it
// is removed first: "+12" gives 12. A lone sign, stray characters or a value beyond 64 bits give
// none.
std::optional<std::int64_t> read_i64(std::string_view s) {
    std::string_view d = s;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
    if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::string text(s.starts_with('+') ? s.substr(1) : s);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string webdav_base_url(std::string_view base) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

std::string join_webdav_url(std::string_view base_url, std::string_view path) {
    std::string out(base_url);
    bool first = true;
    for (std::string_view piece : utf8::split(path, '/')) {
        if (piece.empty() || piece == ".") continue;
        // A slash goes only between kept pieces. The first one relies on the base URL already
        // ending in a slash.
        if (!first) out += '/';
        first = false;
        for (unsigned char c : piece) {
            if (unreserved(c)) {
                out += static_cast<char>(c);
            } else {
                // Exactly a percent sign, two hex digits and the closing null. The byte is
                // unsigned, so it never prints more than two digits.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
    }
    return out;
}

// A single pass whose output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_xml_entities(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        auto semi = text.find(';', i + 1);
        if (semi == std::string_view::npos) {
            out += '&';
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
            {{"quot", '"'}, {"apos", '\''}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}}};
        bool done = false;
        for (const auto& [n, c] : kNamed)
            if (name == n) {
                out += c;
                done = true;
            }
        // Numeric references are decimal, or hexadecimal after an x: "&#65;" and "&#x41;" both
        // give "A".
        if (!done && name.size() >= 2 && name[0] == '#') {
            std::string_view digits = name.substr(1);
            int base = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                base = 16;
                digits.remove_prefix(1);
            }
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            std::uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
            // The digits must be used up to the last one, and the number must be a code point that
            // UTF-8 can carry, so surrogates and values above 10FFFF stay as written.
            if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && cp <= 0x10FFFF &&
                !(cp >= 0xD800 && cp <= 0xDFFF)) {
                utf8::append(out, static_cast<char32_t>(cp));
                done = true;
            }
        }
        // Only a decoded reference jumps to its semicolon. Otherwise just the ampersand is copied
        // and the scan goes on behind it, so in "a & b &amp; c" the first ampersand, whose name
        // would be " b &amp", does not swallow the real entity.
        if (done)
            i = semi;
        else
            out += '&';
    }
    return out;
}

std::variant<std::vector<MultistatusEntry>, std::string> parse_webdav_multistatus(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return std::string("no elements found");
    std::vector<MultistatusEntry> done;
    // The response being read. It moves to `done` only at its closing tag, so one cut off by the
    // end of the text is left out.
    std::optional<MultistatusEntry> cur;
    // Counts the propstat blocks of the open response. 0 covers what stands before the first
    // block, such as the href; from 2 on, values are ignored.
    int propstats = 0;
    std::size_t pos = 0;
    for (;;) {
        auto lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        std::string_view rest = text.substr(lt);
        // Moves the scan behind the end mark, or to the end of the text when the mark is missing,
        // which ends the loop.
        auto skip_to = [&](std::string_view end_mark) {
            auto e = text.find(end_mark, lt);
            pos = e == std::string_view::npos ? text.size() : e + end_mark.size();
        };
        // Comments and CDATA are tested before the general "<!" case, because they may contain a
        // ">" that does not end them.
        if (rest.starts_with("<!--")) {
            skip_to("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            skip_to("]]>");
            continue;
        }
        if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skip_to(">");
            continue;
        }
        std::size_t gt = std::string_view::npos;
        char quote = 0;
        // Looks for the closing bracket outside quotes, so an attribute such as a="x>y" does not
        // end the tag early.
        for (std::size_t i = lt + 1; i < text.size(); ++i) {
            char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                gt = i;
                break;
            }
        }
        // A tag that never closes ends the scan; the responses finished before it are still
        // returned.
        if (gt == std::string_view::npos) break;
        std::string_view inner = trim(text.substr(lt + 1, gt - lt - 1));
        pos = gt + 1;
        if (inner.starts_with('/')) {
            if (local_name(inner.substr(1)) == "response" && cur) {
                done.push_back(std::move(*cur));
                cur.reset();
            }
            continue;
        }
        std::string_view name = local_name(inner);
        if (name == "response") {
            // An opening response tag inside an open response is ignored, so the values gathered
            // so far are not lost.
            if (!cur) {
                cur.emplace();
                propstats = 0;
            }
        } else if (name == "propstat") {
            ++propstats;
        } else if (name == "collection") {
            if (cur && propstats <= 1) cur->is_collection = true;
        } else if ((name == "href" || name == "getcontentlength" || name == "getlastmodified") && propstats <= 1) {
            // The value is the text up to the next tag. `pos` stays where it is, so that tag is
            // scanned in its turn. Trimming comes before decoding, so whitespace written as a
            // numeric reference survives it.
            auto next = text.find('<', pos);
            std::string value =
                decode_xml_entities(trim(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos)));
            if (cur) {
                if (name == "href")
                    cur->href = std::move(value);
                else if (name == "getcontentlength")
                    cur->content_length = std::move(value);
                else
                    cur->last_modified = std::move(value);
            }
        }
    }
    return done;
}

// Reads the date from left to right, each step taking its part off the front of `s`. "Tue, 05 Mar
// 2024 14:07:09 GMT" gives "2024-03-05T14:07:09+00:00". The clock time is not converted to UTC;
// the offset is only appended.
std::optional<std::string> http_date_to_iso(std::string_view raw) {
    std::string_view t = trim(raw);
    std::string_view s = t;
    auto skip_ws = [&] {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    };
    // Takes at most `max_digits` digits and leaves the rest in `s`. With too few it gives none.
    // Four digits at most are asked for, so the int cannot overflow.
    auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
        std::size_t n = 0;
        while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') ++n;
        if (n < min_digits) return std::nullopt;
        int v = 0;
        std::from_chars(s.data(), s.data() + n, v);
        s.remove_prefix(n);
        return v;
    };
    skip_ws();
    // The weekday is optional and not compared with the date. A comma at index 9 still fits the
    // longest name, "Wednesday".
    if (auto comma = s.find(','); comma != std::string_view::npos && comma <= 9) {
        s.remove_prefix(comma + 1);
        skip_ws();
    }
    auto day = number(1, 2);
    skip_ws();
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    if (!day || s.size() < 3) return std::nullopt;
    std::string mon = utf8::to_lower_ascii(s.substr(0, 3));
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (kMonths[i] == mon) month = i + 1;
    if (!month) return std::nullopt;
    // Only three letters are removed, so a month written out as "March" leaves "ch" and fails at
    // the year.
    s.remove_prefix(3);
    skip_ws();
    auto year = number(2, 4);
    if (!year) return std::nullopt;
    // Short years are widened: 24 becomes 2024, 94 becomes 1994 and a three-digit 124 becomes
    // 2024.
    if (*year < 50)
        *year += 2000;
    else if (*year < 1000)
        *year += 1900;
    skip_ws();
    auto hour = number(2, 2);
    if (!hour || s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    auto minute = number(2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (!s.empty() && s.front() == ':') {
        s.remove_prefix(1);
        auto sec = number(2, 2);
        if (!sec) return std::nullopt;
        second = *sec;
    }
    skip_ws();
    int offset_minutes = 0;
    // All that is left must be the zone, so trailing text after it, or no zone at all, makes the
    // date unreadable.
    std::string zone(s);
    std::string upper;
    for (char c : zone) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    static constexpr std::array<std::pair<std::string_view, int>, 12> kZones{{{"GMT", 0},
                                                                             {"UT", 0},
                                                                             {"UTC", 0},
                                                                             {"Z", 0},
                                                                             {"EST", -300},
                                                                             {"EDT", -240},
                                                                             {"CST", -360},
                                                                             {"CDT", -300},
                                                                             {"MST", -420},
                                                                             {"MDT", -360},
                                                                             {"PST", -480},
                                                                             {"PDT", -420}}};
    bool zone_ok = false;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
        zone.find_first_not_of("0123456789", 1) == std::string::npos) {
        int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        if (mm > 59) return std::nullopt;
        // The sign applies to hours and minutes together: "-0330" gives -(3 * 60 + 30) = -210.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
        zone_ok = true;
    } else {
        for (const auto& [n, off] : kZones)
            if (upper == n) {
                offset_minutes = off;
                zone_ok = true;
            }
    }
    if (!zone_ok) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month), std::chrono::day(*day)};
    // ok() refuses days the month lacks, such as 30 February. Second 60, a leap second, is let
    // through and written as 59 below.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02dT%02d:%02d:%02d", *year, month, *day, *hour, *minute,
                  second == 60 ? 59 : second);
    std::string out = buf;
    // "-0000" says that the local zone is unknown, so no offset is claimed. The numeric offset is
    // 0 here as well, hence the test on the text.
    if (t.ends_with("-0000")) return out;
    // The sign is printed apart from the digits, so the division works on a positive number: -210
    // gives "-03:30".
    int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
    return out + buf;
}

std::variant<std::vector<backup::WebdavEntry>, std::string> webdav_entries_from_multistatus(std::string_view text,
                                                                                             std::string_view dir) {
    auto parsed = parse_webdav_multistatus(text);
    if (auto* err = std::get_if<std::string>(&parsed)) return "目录响应解析失败：" + *err;
    std::string_view own = dir;
    while (!own.empty() && own.front() == '/') own.remove_prefix(1);
    while (!own.empty() && own.back() == '/') own.remove_suffix(1);
    std::vector<backup::WebdavEntry> out;
    for (const auto& e : std::get<std::vector<MultistatusEntry>>(parsed)) {
        // Folders often end in a slash, which would leave an empty last piece: "/dav/old%20notes/"
        // must give "old notes".
        std::string_view href = e.href;
        while (!href.empty() && href.back() == '/') href.remove_suffix(1);
        std::string path = utf8::lossy(percent_decode(href));
        auto slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name == own) continue;
        backup::WebdavEntry w;
        w.name = std::move(name);
        w.is_dir = e.is_collection;
        // A missing or unreadable length counts as 0, so a size of 0 does not prove that the file
        // is empty.
        w.size = e.content_length ? read_i64(*e.content_length).value_or(0) : 0;
        if (e.last_modified) w.mtime = http_date_to_iso(*e.last_modified);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace pagelark::services::user_backup
