/*
 * Links feedback items to the release notes that mention them, and keeps that index and two
 * settings in memory. build_release_index parses the notes and passes each text line to
 * scan_mentions, whose hits become entries under the item's id; release_versions_in narrows one
 * item's entries to a short list. release_versions_for joins the two behind a cache keyed by path
 * and modification time and guarded by index_mu_. Each setting is read once under its own
 * once_flag.
 */
#include "services/feedback/feedback_board.hpp"

#include <unicode/uchar.h>

#include <functional>
#include <limits>
#include <set>

#include "config.hpp"
#include "core/file_read.hpp"
#include "core/py_json.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::feedback {
namespace {

constexpr std::size_t kSnippetChars = 120;
constexpr std::size_t kMaxVersions = 8;

std::optional<std::string> scalar_text(const PyValue& v) {
    if (v.is_null() || v.is_arr() || v.is_obj()) return std::nullopt;
    return py_value_to_str(v);
}

std::string snippet_of(std::string_view line) {
    auto head = utf8::take_chars(line, kSnippetChars);
    std::string out(head);
    // The ellipsis comes on top of the 120 characters, and only when something was cut off.
    if (head.size() < line.size()) out += "…";
    return out;
}

// Every "#" followed by decimal digits of any script; only ASCII digits
// that fit 64 bits name an item.
void scan_mentions(std::string_view line, const std::function<void(std::int64_t)>& found) {
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '#') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ascii = true;
        while (j < line.size()) {
            char32_t cp = 0;
            auto len = utf8::next_char(line, j, cp);
            // The first character that is no digit ends the run, so "#12abc" names item 12. Digits
            // of other scripts stay in the run and spoil it as a whole; otherwise "#1" followed by
            // an Arabic digit would be taken for item 1.
            if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) break;
            if (cp > 0x7f) ascii = false;
            j += len;
        }
        if (j == i + 1) {
            // Step past this "#" alone, so that in "##5" the second one still finds item 5.
            ++i;
            continue;
        }
        if (ascii) {
            // "#007" names item 7; more than 19 significant digits never fit.
            std::string_view digits = line.substr(i + 1, j - i - 1);
            auto nz = digits.find_first_not_of('0');
            digits = nz == std::string_view::npos ? std::string_view("0") : digits.substr(nz);
            // Nineteen digits cannot overflow the 128-bit sum, but they can exceed 64 bits:
            // 9999999999999999999 passes here and is dropped by the comparison below.
            if (digits.size() <= 19) {
                unsigned __int128 v = 0;
                for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
                if (v <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
                    found(static_cast<std::int64_t>(v));
            }
        }
        i = j;
    }
}

}  // namespace

ReleaseIndex build_release_index(std::string_view text) {
    ReleaseIndex index;
    if (!utf8::is_valid(text)) return index;
    auto parsed = parse_py_json(text);
    if (!parsed || !parsed.value.is_arr()) return index;
    for (const auto& release : parsed.value.as_arr()) {
        if (!release.is_obj()) continue;
        const PyValue* version = release.find("version");
        if (!version || !py_value_truthy(*version)) continue;
        auto version_text = scalar_text(*version);
        if (!version_text) continue;
        std::string date;
        if (const PyValue* d = release.find("date"); d && py_value_truthy(*d)) date = scalar_text(*d).value_or("");
        for (std::string_view member : {"highlights", "items"}) {
            const PyValue* lines = release.find(member);
            if (!lines || !lines->is_arr()) continue;
            for (const auto& line : lines->as_arr()) {
                if (!line.is_str()) continue;
                const std::string& l = line.as_str();
                scan_mentions(l, [&](std::int64_t id) {
                    // A line that names an item twice adds two entries; release_versions_in
                    // reduces them to one per version.
                    index[id].push_back({*version_text, date, snippet_of(l)});
                });
            }
        }
    }
    return index;
}

std::vector<ReleaseVersionRef> release_versions_in(const ReleaseIndex& index, FeedbackId item) {
    std::vector<ReleaseVersionRef> out;
    auto it = index.find(item.value);
    if (it == index.end()) return out;
    std::set<std::string> seen;
    for (const auto& ref : it->second) {
        // Entries stand in file order with a release's highlights before its items, so the snippet
        // kept for a version is from its first highlight if one mentions the item.
        if (!seen.insert(ref.version).second) continue;
        out.push_back(ref);
        if (out.size() == kMaxVersions) break;
    }
    return out;
}

std::int64_t FeedbackBoard::create_hourly_limit(const Environment& env) {
    std::call_once(limit_once_, [this, &env] {
        auto raw = env.get("FEEDBACK_CREATE_HOURLY_LIMIT");
        limit_ = feedback_create_hourly_limit(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    });
    return limit_;
}

std::int32_t FeedbackBoard::adopt_points(const Environment& env) {
    std::call_once(points_once_, [this, &env] {
        auto raw = env.get("FEEDBACK_ADOPT_POINTS");
        points_ = feedback_adopt_points(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    });
    return points_;
}

std::vector<ReleaseVersionRef> FeedbackBoard::release_versions_for(const std::filesystem::path& path, FeedbackId item) {
    std::error_code ec;
    // The time is taken before the text is read: if the file changes in between, the newer text is
    // stored under the older time and the next call builds again.
    auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return {};
    std::shared_ptr<const ReleaseIndex> index;
    {
        // Held while reading and parsing too, so callers that arrive together wait for one build
        // instead of each doing their own.
        std::lock_guard lock(index_mu_);
        if (index_ && index_path_ && *index_path_ == path && index_mtime_ == mtime) {
            index = index_;
        } else {
            std::string text = read_whole_file(path).value_or("");
            index = std::make_shared<const ReleaseIndex>(build_release_index(text));
            index_ = index;
            index_path_ = path;
            index_mtime_ = mtime;
        }
    }
    // Runs without the lock; the local shared_ptr keeps this index alive even if another call
    // replaces index_ meanwhile.
    return release_versions_in(*index, item);
}

}  // namespace pagelark::services::feedback
