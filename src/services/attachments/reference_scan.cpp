#include "services/attachments/reference_scan.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ahead.hpp"

namespace pagelark::services {
namespace {

constexpr std::int64_t kPage = 500;

// The upload pattern is "/uploads/" followed by [A-Za-z0-9_][A-Za-z0-9_./-]*.
// Its fixed prefix is looked for first and the path then read by table. The
// paths are ASCII bytes.
constexpr std::string_view kUploadPrefix = "/uploads/";

struct PathBytes {
    bool first[256] = {};
    bool rest[256] = {};
    constexpr PathBytes() {
        for (int c = 0; c < 256; ++c) {
            bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            first[c] = word;
            rest[c] = word || c == '.' || c == '/' || c == '-';
        }
    }
};
constexpr PathBytes kPathBytes;

bool prefix_at(const char* s, std::size_t size, std::size_t i) {
    return i + kUploadPrefix.size() <= size && std::memcmp(s + i, kUploadPrefix.data(), kUploadPrefix.size()) == 0;
}

std::size_t find_upload_prefix_tail(const char* s, std::size_t size, std::size_t i) {
    for (; i + kUploadPrefix.size() <= size; ++i)
        if (s[i] == '/' && prefix_at(s, size, i)) return i;
    return std::string_view::npos;
}

// The first "/uploads/" at or after `from`, or npos. Blocks of places are
// tested for "/u" at once: memmem ran at a fifth of the speed on note texts,
// and a '/' alone is too common in links to be the filter. The texts are
// most of the report's own time, hence the AVX2 form where there is one.
#if defined(__x86_64__) && defined(__GNUC__)
// Bytes at p that are '/' followed by 'u'.
__attribute__((target("avx2"))) inline __m256i slash_u_avx2(const char* p) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('/')), _mm256_cmpeq_epi8(next, _mm256_set1_epi8('u')));
}

__attribute__((target("avx2"))) std::size_t find_upload_prefix_avx2(const char* s, std::size_t size,
                                                                     std::size_t from) {
    std::size_t i = from;
    for (; i + 65 <= size; i += 64) {
        const __m256i low = slash_u_avx2(s + i), high = slash_u_avx2(s + i + 32);
        const __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) continue;
        std::uint64_t bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                             static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
        for (; bits; bits &= bits - 1)
            if (std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(bits)); prefix_at(s, size, at)) return at;
    }
    return find_upload_prefix_tail(s, size, i);
}
#endif

std::size_t find_upload_prefix_sse2(const char* s, std::size_t size, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('/'), u = _mm_set1_epi8('u');
    auto pairs = [&](std::size_t at) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(here, slash), _mm_cmpeq_epi8(next, u));
    };
    for (; i + 33 <= size; i += 32) {
        const __m128i low = pairs(i), high = pairs(i + 16);
        if (!_mm_movemask_epi8(_mm_or_si128(low, high))) continue;
        std::uint32_t bits = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                             static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
        for (; bits; bits &= bits - 1)
            if (std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits)); prefix_at(s, size, at)) return at;
    }
#endif
    return find_upload_prefix_tail(s, size, i);
}

using FindPrefix = std::size_t (*)(const char*, std::size_t, std::size_t);

bool has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

FindPrefix prefix_search(PrefixSearch how) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (how == PrefixSearch::Avx2 || (how == PrefixSearch::Best && has_avx2())) return find_upload_prefix_avx2;
#endif
    return find_upload_prefix_sse2;
}

// f(path) for every match, left to right; matches do not overlap.
template <class F>
void each_upload_ref(std::string_view text, F&& f, FindPrefix find) {
    const char* const s = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
    while ((at = find(s, size, at)) != std::string_view::npos) {
        std::size_t start = at + kUploadPrefix.size();
        if (start == size || !kPathBytes.first[static_cast<unsigned char>(s[start])]) {
            // The next prefix may begin at this one's last "/".
            at = start - 1;
            continue;
        }
        std::size_t end = start + 1;
        while (end < size && kPathBytes.rest[static_cast<unsigned char>(s[end])]) ++end;
        f(text.substr(start, end - start));
        at = end;
    }
}

// Pages of `sql` (which takes the last key and the page size) until a short
// one. Rows are read where the client left them: texts are viewed, not copied.
// The next page is asked for before a page is read, so the reading runs while
// the database sends it (one statement at a time all the same).
template <class F>
Task<void> scan_pages(db::Pool& pool, std::string_view sql, F on_row) {
    const OwnerKey owner = co_await current_owner_key();
    auto page_after = [&](std::int64_t last) {
        db::Params params;
        params.emplace_back(last);
        params.emplace_back(kPage);
        return std::make_unique<Ahead<db::QueryResult>>(pool.runtime(),
                                                       pool.query(std::string(sql), std::move(params)), owner);
    };
    auto next = page_after(std::numeric_limits<std::int64_t>::min());
    while (true) {
        db::QueryResult page = co_await *next;
        const bool full = static_cast<std::int64_t>(page.rows.size()) >= kPage;
        if (full) next = page_after(page.rows.back().get<std::int64_t>(std::size_t{0}));
        for (auto& row : page.rows) on_row(row);
        if (!full) break;
    }
}

// f(text) for column `i` unless it is NULL; a value that is not held as text
// is decoded the usual way.
template <class F>
void with_text(const db::Row& row, std::size_t i, F&& f) {
    const db::Value& v = row.value(i);
    if (std::holds_alternative<std::monostate>(v)) return;
    if (const auto* s = std::get_if<std::string>(&v)) {
        f(std::string_view(*s));
        return;
    }
    f(std::string_view(row.get<std::string>(i)));
}

}  // namespace

bool prefix_search_available(PrefixSearch how) { return how != PrefixSearch::Avx2 || has_avx2(); }

void for_each_upload_ref(std::string_view text, const std::function<void(std::string_view)>& f, PrefixSearch how) {
    each_upload_ref(text, f, prefix_search(how));
}

void collect_upload_refs(UploadRefs& refs, std::string_view text, std::optional<std::int64_t> note_id) {
    static const FindPrefix find = prefix_search(PrefixSearch::Best);
    each_upload_ref(
        text,
        [&](std::string_view path) {
            IdSet& ids = refs[std::string(path)];
            if (note_id) ids.insert(*note_id);
        },
        find);
}

std::optional<std::string> ebook_hash_of_properties(std::string_view properties) {
    // Without the key's letters, or an escape that could spell them, there is no ebook.
    if (properties.find("ebook") == std::string_view::npos && properties.find("\\u") == std::string_view::npos)
        return std::nullopt;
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
    co_await scan_pages(
        pool,
        "SELECT id, user_id, title, content, cover_url, properties FROM notes WHERE id > ? ORDER BY id LIMIT ?",
        [&](db::Row& r) {
            const auto id = r.get<std::int64_t>(std::size_t{0});
            // The row is dropped after this, so the title is moved out of it.
            out.notes[id] = ScanNote{r.get<std::optional<std::int64_t>>(std::size_t{1}),
                                     r.take<std::optional<std::string>>(std::size_t{2}).value_or("")};
            with_text(r, 3, [&](std::string_view t) { collect_upload_refs(out.refs, t, id); });
            with_text(r, 4, [&](std::string_view t) { collect_upload_refs(out.refs, t, id); });
            with_text(r, 5, [&](std::string_view t) {
                if (auto h = ebook_hash_of_properties(t)) out.ebook_hashes.insert(std::move(*h));
            });
        });
    // Every other column counts for no note.
    auto texts = [&](const db::Row& r) {
        for (std::size_t c = 1; c < r.size(); ++c)
            with_text(r, c, [&](std::string_view t) { collect_upload_refs(out.refs, t, std::nullopt); });
    };
    co_await scan_pages(pool, "SELECT id, content, image_urls FROM feedbacks WHERE id > ? ORDER BY id LIMIT ?", texts);
    co_await scan_pages(pool, "SELECT id, avatar_url FROM users WHERE id > ? ORDER BY id LIMIT ?", texts);
    co_await scan_pages(pool, "SELECT id, cover_url FROM categories WHERE id > ? ORDER BY id LIMIT ?", texts);
    co_await scan_pages(pool, "SELECT id, config FROM skins WHERE id > ? ORDER BY id LIMIT ?", texts);
    co_await scan_pages(
        pool, "SELECT user_id, settings FROM user_settings WHERE user_id > ? ORDER BY user_id LIMIT ?", texts);
    co_return out;
}

Task<UploadRefs> scan_version_references(db::Pool& pool) {
    UploadRefs out;
    co_await scan_pages(pool, "SELECT id, note_id, content FROM note_versions WHERE id > ? ORDER BY id LIMIT ?",
                        [&](const db::Row& r) {
                            const auto note_id = r.get<std::int64_t>(std::size_t{1});
                            with_text(r, 2, [&](std::string_view t) { collect_upload_refs(out, t, note_id); });
                        });
    co_return out;
}

}  // namespace pagelark::services
