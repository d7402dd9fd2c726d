#include "services/attachments/reference_scan.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <memory>
#include <tuple>

#include "core/regex.hpp"

namespace pagelark::services {
namespace {

constexpr std::int64_t kPage = 500;

// The paths are ASCII, so the scan needs no UTF-8 decoding.
const Regex& upload_ref_re() {
    static const Regex re("/uploads/([A-Za-z0-9_][A-Za-z0-9_./\\-]*)", {.utf = false});
    return re;
}

// Pages of `sql` (which takes the last key and the page size) until a short one.
template <class RowT, class F>
Task<void> scan_pages(db::Pool& pool, std::string_view sql, F on_row) {
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    while (true) {
        auto rows = co_await pool.fetch_all<RowT>(sql, last, kPage);
        for (const auto& row : rows) {
            last = std::get<0>(row);
            on_row(row);
        }
        if (static_cast<std::int64_t>(rows.size()) < kPage) break;
    }
}

using OptText = std::optional<std::string>;

}  // namespace

void for_each_upload_ref(std::string_view text, const std::function<void(std::string_view)>& f) {
    if (text.empty()) return;
    upload_ref_re().each(text, [&](const Regex::Match& m) {
        f(m.group(text, 1));
        return true;
    });
}

void collect_upload_refs(UploadRefs& refs, const std::optional<std::string>& text,
                         std::optional<std::int64_t> note_id) {
    if (!text || text->empty()) return;
    for_each_upload_ref(*text, [&](std::string_view path) {
        auto it = refs.find(std::string(path));
        if (it == refs.end()) it = refs.emplace(std::string(path), IdSet()).first;
        if (note_id) it->second.insert(*note_id);
    });
}

std::optional<std::string> ebook_hash_of_properties(std::string_view properties) {
    if (properties.empty()) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(properties, ec);
    if (ec) return std::nullopt;
    const auto* obj = v.if_object();
    if (!obj) return std::nullopt;
    auto it = obj->find("ebook");
    if (it == obj->end() || !it->value().is_object()) return std::nullopt;
    const auto& ebook = it->value().get_object();
    auto h = ebook.find("sha256");
    if (h == ebook.end() || !h->value().is_string()) return std::nullopt;
    return std::string(h->value().get_string());
}

Task<ScanResult> scan_upload_references(db::Pool& pool) {
    ScanResult out;
    using NoteScanRow = std::tuple<std::int64_t, std::optional<std::int64_t>, OptText, OptText, OptText, OptText>;
    co_await scan_pages<NoteScanRow>(
        pool,
        "SELECT id, user_id, title, content, cover_url, properties FROM notes WHERE id > ? ORDER BY id LIMIT ?",
        [&](const NoteScanRow& r) {
            const auto& [id, user_id, title, content, cover, props] = r;
            out.notes[id] = ScanNote{user_id, title.value_or("")};
            collect_upload_refs(out.refs, content, id);
            collect_upload_refs(out.refs, cover, id);
            if (props)
                if (auto h = ebook_hash_of_properties(*props)) out.ebook_hashes.insert(std::move(*h));
        });
    using TwoText = std::tuple<std::int64_t, OptText, OptText>;
    co_await scan_pages<TwoText>(pool,
                                 "SELECT id, content, image_urls FROM feedbacks WHERE id > ? ORDER BY id LIMIT ?",
                                 [&](const TwoText& r) {
                                     collect_upload_refs(out.refs, std::get<1>(r), std::nullopt);
                                     collect_upload_refs(out.refs, std::get<2>(r), std::nullopt);
                                 });
    using OneText = std::tuple<std::int64_t, OptText>;
    auto one = [&](const OneText& r) { collect_upload_refs(out.refs, std::get<1>(r), std::nullopt); };
    co_await scan_pages<OneText>(pool, "SELECT id, avatar_url FROM users WHERE id > ? ORDER BY id LIMIT ?", one);
    co_await scan_pages<OneText>(pool, "SELECT id, cover_url FROM categories WHERE id > ? ORDER BY id LIMIT ?", one);
    co_await scan_pages<OneText>(pool, "SELECT id, config FROM skins WHERE id > ? ORDER BY id LIMIT ?", one);
    co_await scan_pages<OneText>(
        pool, "SELECT user_id, settings FROM user_settings WHERE user_id > ? ORDER BY user_id LIMIT ?", one);
    co_return out;
}

Task<UploadRefs> scan_version_references(db::Pool& pool) {
    UploadRefs out;
    using VersionRow = std::tuple<std::int64_t, std::int64_t, OptText>;
    co_await scan_pages<VersionRow>(
        pool, "SELECT id, note_id, content FROM note_versions WHERE id > ? ORDER BY id LIMIT ?",
        [&](const VersionRow& r) { collect_upload_refs(out, std::get<2>(r), std::get<1>(r)); });
    co_return out;
}

}  // namespace pagelark::services
