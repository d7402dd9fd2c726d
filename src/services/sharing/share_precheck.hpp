#pragma once
// What a note reveals or breaks when shared (links to other notes, wiki
// links, local files, uploads, plug-in blocks, linked quotes), and the
// cleaned copy an author can share instead.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

struct ShareScan {
    std::vector<std::string> note_ids, wikilinks, local_files, uploads, plugin_langs, quote_titles;
};

// `target` only for note_ref (null when the note is not found) and wikilink.
struct PrecheckIssue {
    std::string kind, level, ref;
    std::optional<std::optional<std::string>> target;
    std::string message;
};
PAGELARK_RECORD(PrecheckIssue, kind, level, ref, target, message)
PAGELARK_OMIT_EMPTY(PrecheckIssue, target)

std::string strip_code_spans(std::string_view text);
bool has_note_source(std::string_view attributes);
bool is_local_or_note_ref(std::string_view target);

ShareScan scan_share_content(std::string_view content);
// The upload directory may be absent (every upload then counts as present).
std::vector<PrecheckIssue> build_precheck_issues(const ShareScan& scan,
                                                 const std::optional<std::filesystem::path>& upload_dir,
                                                 const std::unordered_map<std::string, std::string>& note_titles);

std::string sanitize_share_content(std::string_view content);
std::string share_copy_title(const std::optional<std::string>& title);

// The answers (to_py).
struct PrecheckReport {
    bool shared = false;
    std::string mode;  // "snapshot" or "live"
    std::int64_t issue_count = 0, error_count = 0;
    std::vector<PrecheckIssue> issues;
};
PAGELARK_RECORD(PrecheckReport, shared, mode, issue_count, error_count, issues)
Task<PrecheckReport> precheck_share(Process& state, CallerId caller, NoteId note);

struct SanitizedCopy {
    std::int64_t note_id = 0;
    std::string title, category;
};
PAGELARK_RECORD(SanitizedCopy, note_id, title, category)
Task<SanitizedCopy> sanitize_copy_note(Process& state, CallerId caller, NoteId note);

}  // namespace pagelark::services::sharing
