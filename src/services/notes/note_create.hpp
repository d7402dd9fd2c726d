#pragma once
// Creating a note from a NoteCreateIn body (also used by features that turn
// their own content into a note).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/typed_body.hpp"
#include "db/models.hpp"
#include "services/notes/note_body.hpp"
#include "state_fwd.hpp"


namespace pagelark::services {

struct NoteCreateIn : NoteBodyIn<std::string> {
    static constexpr std::string_view kTypeName = "NoteCreateIn";
    std::optional<PyValue> properties;
    std::optional<std::string> source_url;
    std::optional<std::string> read_status;
    std::optional<std::string> origin;
    std::optional<std::string> client_ref;
};
PAGELARK_DERIVED_RECORD(NoteCreateIn, NoteBodyIn<std::string>, properties, source_url, read_status, origin, client_ref)

// The new note (or, for a repeated non-empty client_ref, the earlier one,
// trashed or not); answered with 201. Throws AppError. It runs to its end
// whether the request's client stays or not.
Task<db::NoteOut> create_note(AppState& state, CallerId caller, NoteCreateIn in);

// The first max_chars characters of a text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Queues the enrichment of a saved collected note (its cover, or a video
// card), charged to the awaiting request's owner; returns at once. Lives with the collection inbox
// (services/categories/enrichment.cpp).
Task<void> spawn_source_enrichment(AppState& state, NoteId note, CallerId caller, std::string_view source_url);

}  // namespace pagelark::services
