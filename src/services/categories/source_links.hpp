#pragma once
// Source links of notes: the check that probes a note's source address and
// records a verdict ("ok", "moved", "dead", "restricted", "unreachable"),
// and the apply that copies a moved link's new address into source_url.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services {

// The new address when the final address differs from the source in host,
// path (trailing "/" ignored) or query: the final address without its
// fragment, cut to 768 characters. None otherwise.
std::optional<std::string> detect_moved_source_url(std::string_view source, std::string_view final_url);

// The verdict of a final status other than a followed redirect (0: none).
std::string_view source_verdict_for_status(int status);

// The check route's body: its note, 1 or more (one past 64 bits names no
// note).
struct SourceCheckBody {
    NoteId note;
    static SourceCheckBody read(PyFields& in);
};

// Probes the body's note's source link (at most six requests of 8 s) and records
// the verdict, unless the last check is less than 60 s old; gives the note's
// JSON. NotFound "笔记不存在或无权访问" / "该笔记没有来源链接". The probe ends
// once `gone` (the request's client-gone event) is set, and then nothing is
// recorded.
Task<db::NoteOut> check_source_links(Process& state, CallerId caller, SourceCheckBody in, const Event* gone);

// The note's JSON after copying source_new_url into source_url and resetting
// the check columns. NotFound "笔记不存在或无权访问" / "没有可应用的新地址".
Task<db::NoteOut> apply_source_url(Process& state, CallerId caller, NoteId note);

struct SourceCheckIn {
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(SourceCheckIn, note_id)

}  // namespace pagelark::services
