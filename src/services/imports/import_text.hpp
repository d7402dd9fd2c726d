#pragma once
// Text operations shared by the import readers: the import white-space set,
// character cuts, decoding of uploaded bytes, time stamps and word counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pagelark::services::imports {

// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_import_space(char32_t cp) noexcept;
std::string_view trim_import(std::string_view text) noexcept;
std::string_view trim_import_end(std::string_view text) noexcept;
// Runs of import white space as one space.
std::string collapse_space(std::string_view s);

// Decodes one scalar value of valid UTF-8 at i and moves i past it.
char32_t next_cp(std::string_view s, std::size_t& i) noexcept;
std::size_t count_chars(std::string_view s) noexcept;
// The first n characters (whole characters kept).
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;

// BOMs first (UTF-8, then UTF-16 read strictly), then strict GB18030, then
// lossy UTF-8.
std::string decode_import_text(std::string_view bytes);
// One leading UTF-8 BOM dropped, then lossy UTF-8.
std::string decode_text_lossy(std::string_view bytes);
std::string decode_cp437(std::string_view bytes);
std::optional<std::string> decode_gbk_strict(std::string_view bytes);

std::string lower_unicode(std::string_view text);
std::string normalize_unicode_digits(std::string_view text);

// Removes a final extension (ASCII, any case) with the final-line-feed rule.
std::string remove_suffix_ci(std::string_view text, std::initializer_list<std::string_view> exts);
// Removes a trailing 32-digit lower-case hex id and the white space before it.
std::string remove_notion_id(std::string_view text);
bool has_notion_id(std::string_view text);

std::string escape_comment_text(std::string_view text);
// Replaces every run of three or more "\n" by "\n\n".
std::string squeeze_newlines(std::string_view text);

struct ImportTime {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    struct Offset {
        bool negative = false;
        unsigned hours = 0, minutes = 0;
    };
    std::optional<Offset> offset;
};
std::optional<ImportTime> parse_import_time(std::string_view text);
std::string format_import_time(const ImportTime& t);

std::int64_t count_words(std::string_view text);

}  // namespace pagelark::services::imports
