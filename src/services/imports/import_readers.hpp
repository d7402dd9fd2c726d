#pragma once
// The readers of uploaded files: plain text, Markdown with front matter and
// zip archives of them, the recognition of an upload's kind and the
// dispatch between the readers. Pure functions of the bytes: they run on
// the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/xml_reader.hpp"
#include "services/imports/import_draft.hpp"

namespace pagelark::services::imports {

struct ImportParseOutcome {
    std::vector<ImportDraft> drafts;
    std::vector<std::string> warnings;
};
// A successful parse, or the one message of a file that cannot be read.
using ImportParseResult = std::variant<ImportParseOutcome, std::string>;

// Caps on what one upload may unpack: inflated bytes are counted as they
// come, never taken from the archive's headers.
struct ImportLimits {
    std::uint64_t entry_bytes = 64ull << 20;
    std::uint64_t inflated_bytes = 1ull << 30;
    std::uint64_t staged_bytes = 256ull << 20;
    std::size_t max_drafts = 6000;
    // Characters that entities may produce in all the XML documents of the
    // upload together (each document has the same cap of its own).
    std::size_t entity_chars = 10'000'000;
};

// Shared by the readers: the heading of a chapter-heading line (none for
// other lines), the Unicode decimal-digit test (of a character, and of a
// whole non-empty text) and the integer of a front-matter value (its text
// when it is no integer).
std::optional<std::string> chapter_heading(std::string_view line);
bool is_unicode_digit(char32_t c);
bool all_unicode_digits(std::string_view s);
ImportValue parse_front_int(std::string_view text);

ImportValue parse_front_value(std::string_view text);
std::string unquote_front_text(std::string_view text);
std::vector<std::string> front_value_to_list(const ImportValue* v);
std::optional<ImportValue> build_import_props(const ImportValue::Object& props);

ImportParseOutcome parse_text_import(std::string_view data, std::string_view file_name);
ImportDraft parse_markdown_import(std::string_view file_name, std::string_view text, bool notion,
                                  const std::vector<std::string>& default_path,
                                  std::optional<std::string_view> source_path);

// Evernote exports: one draft per note.
ImportParseResult parse_enex_notes(std::string_view data);
// An EPUB book: one draft, a page marker before each chapter after the first.
ImportParseResult import_epub(std::string_view data, std::string_view file_name, const ImportLimits& limits = {});
struct EpubSegment {
    std::optional<std::string> title;
    std::string body;
};
std::vector<EpubSegment> split_epub_segments(std::string_view markdown);
// The first h1, h2 or h3 with text, else the first title with text.
std::string epub_document_title(const xml::XmlElement& root);

bool is_zip_upload(std::string_view file_name, std::string_view data);
ImportParseResult import_zip_archive(std::string_view data, bool notion, const ImportLimits& limits = {});
// A kind text, or the message that refuses the file.
std::variant<std::string, std::string> detect_upload_kind(std::string_view file_name, std::string_view data,
                                                          const ImportLimits& limits = {});
ImportParseResult parse_import_by_kind(std::string_view kind, std::string_view data, std::string_view file_name,
                                       const ImportLimits& limits = {});
ImportParseResult parse_import_source(std::string_view kind, std::string_view data, std::string_view file_name,
                                      const ImportLimits& limits = {});

}  // namespace pagelark::services::imports
