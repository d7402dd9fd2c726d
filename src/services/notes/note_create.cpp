/*
 * Turns a create request into a stored note and its answer. Lengths are checked first and break
 * the request off with an error before anything is written; the remaining fields are then
 * normalised into one NoteInsert. create_note_by_ref either inserts it or hands back the note an
 * earlier try made, and only a new note goes on to the word count and source enrichment.
 */
#include "services/notes/note_create.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "error.hpp"
#include "services/notes/note_by_ref.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

std::size_t chars(std::string_view s) { return utf8::char_count(s); }

}  // namespace

// Steps by the length each lead byte announces, so a character is not split: "a笔b" cut to 2
// advances 1 then 3 bytes and gives "a笔". A stray byte counts as one character, and the min keeps
// a sequence truncated at the end from running past the text.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < max_chars) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++n;
    }
    return std::string(text.substr(0, i));
}

Task<db::NoteOut> create_note(AppState& state, CallerId caller, NoteCreateIn in) {
    if (in.title.empty() || chars(in.title) > 200) throw unprocessable("标题长度需在 1~200 字符之间");
    std::string content = in.content.value_or("");
    if (chars(content) > 300000) throw unprocessable("正文超过 300000 字上限");
    if (in.tags && chars(*in.tags) > 255) throw unprocessable("tags 不能超过 255 字符");
    if (in.icon && chars(*in.icon) > 32) throw unprocessable("icon 不能超过 32 字符");
    if (in.source_url && chars(*in.source_url) > 768) throw unprocessable("source_url 不能超过 768 字符");
    if (in.client_ref && chars(*in.client_ref) > 36) throw unprocessable("client_ref 不能超过 36 字符");
    std::optional<std::string> properties;
    // A JSON null counts as no properties and skips validation.
    if (in.properties && !in.properties->is_null()) properties = validate_note_properties(*in.properties);

    std::vector<std::string> names;
    // A given list wins over the single category even when it is empty. Long names are cut to 64
    // characters, not refused.
    if (in.categories) {
        for (const auto& c : *in.categories) {
            auto name = cut_chars(utf8::trim(c), 64);
            if (!name.empty()) names.push_back(std::move(name));
        }
    } else if (in.category) {
        auto name = cut_chars(utf8::trim(*in.category), 64);
        if (!name.empty()) names.push_back(std::move(name));
    }
    // Keeps names non-empty, which names.front() below relies on.
    if (names.empty()) names.emplace_back(kDefaultCategory);

    std::string read_status = in.read_status.value_or("");
    // Unknown values become empty instead of failing the request.
    if (read_status != "done" && read_status != "later") read_status.clear();
    std::string origin = in.origin.value_or("") == "share" ? "share" : "";
    std::optional<std::string> icon = in.icon;
    if (icon && icon->empty()) icon.reset();
    // Out-of-range values are pulled in: 7 becomes 3, -1 becomes 0.
    std::int32_t importance = std::clamp(in.importance.value_or(0), 0, 3);

    NoteInsert note;
    note.title = in.title;
    note.content = content;
    note.category = names.front();
    note.tags = in.tags.value_or("");
    note.is_pinned = in.is_pinned.value_or(false);
    note.importance = importance;
    note.icon = icon;
    note.properties = properties;
    note.source_url = in.source_url;
    note.read_status = read_status;
    note.origin = origin;
    note.client_ref = in.client_ref;
    // A retry of a create still running or done answers the note it made.
    auto made = co_await create_note_by_ref(state, caller, note, names);
    // Returns before the steps below, so a retry does not repeat them.
    if (made.earlier) co_return co_await note_out_with_categories(state, *made.earlier);
    const std::int64_t note_id = made.id.value;
    co_await update_note_word_count(state, content, caller, NoteId{note_id});
    if (origin == "share" && in.source_url && !utf8::trim(*in.source_url).empty())
        co_await spawn_source_enrichment(state, NoteId{note_id}, caller, *in.source_url);
    auto row = co_await fetch_owned_note(state, caller, NoteId{note_id});
    co_return co_await note_out_with_categories(state, row);
}

}  // namespace pagelark::services
