#pragma once
// Questions over the user's own notes: keywords, candidate notes and their
// snippets, the prompt-injection guard, the quoted material of the prompt,
// and the checks of the answer's note links and citations.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/ai/ai_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::ai {

inline constexpr std::size_t kMaxQuestionKeywords = 12;
inline constexpr std::size_t kSnippetChars = 500;

struct RetrievedNote {
    std::int64_t id = 0;
    std::string title;
    std::string snippet;
    std::string origin;
    bool flagged = false;
};
PAGELARK_RECORD(RetrievedNote, id, title, snippet, origin, flagged)

std::vector<std::string> extract_question_keywords(std::string_view question, std::size_t max);
std::string make_note_snippet(std::string_view content, const std::vector<std::string>& keywords,
                              std::size_t limit);
std::vector<RetrievedNote> exclude_note_ids(std::vector<RetrievedNote> notes, const std::vector<std::int64_t>& ids);

// The candidate statement for this many owners and keywords.
std::string candidate_notes_sql(std::size_t owners, std::size_t keywords);

struct ScoredNote {
    std::int64_t score = 0;
    RetrievedNote note;
};
// Title hits weigh 3, content hits 1; the best `top_k` in a stable order.
std::int64_t score_note(std::string_view title, std::string_view content, const std::vector<std::string>& keywords);

// Never fails: a failed query gives no notes.
Task<std::vector<RetrievedNote>> retrieve_notes_for_question(Process& state, std::string question,
                                                             CallerId caller, std::size_t top_k);

struct GuardHit {
    std::string excerpt;
    std::string rule;
    std::int64_t note_id = 0;
};
std::vector<GuardHit> scan_notes_for_injection(const std::vector<RetrievedNote>& notes);
// One row per hit until the first failing statement (a warn line, then stop).
Task<void> record_guard_events(Process& state, CallerId caller, const std::vector<GuardHit>& hits);

std::string wrap_untrusted_material(std::string_view text);
std::string build_ask_material(const std::vector<RetrievedNote>& notes);
std::string ask_question_section(std::string_view question);
extern const std::string_view kAskSystemPrompt;
extern const std::string_view kAskSafetyRules;
extern const std::string_view kAskNoMaterialMessage;

// The body of both ask routes: question, top_k, exclude_ids.
struct AskIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string question;
    std::int64_t top_k = 5;
    std::vector<std::int64_t> exclude_ids;
    static AskIn read(PyFields& in);
};
// The stream's, with the call's request id.
struct AskStreamIn {
    static constexpr PyRules kRules = kValidatorRules;
    AskIn ask;
    std::optional<std::string> request_id;
    static AskStreamIn read(PyFields& in);
};

// The answer's note links: a link to a quoted note stays, any other keeps
// its text only.
std::string filter_note_links(std::string_view text, const std::set<std::string>& allowed);
// (sendable, held back): the held-back part is a tail that can still grow
// into a note link.
std::pair<std::string, std::string> hold_back_link_tail(std::string_view text);

class NoteLinkFilter {
public:
    explicit NoteLinkFilter(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
    std::string push(std::string_view piece);
    std::string take_pending() { return std::exchange(pending_, {}); }

private:
    std::string pending_;
    std::set<std::string> allowed_;
};

// {"id", "title", "snippet"} of each quoted note the answer cites, in their order.
struct Citation {
    std::int64_t id = 0;
    std::string title;
    std::string snippet;
};
PAGELARK_RECORD(Citation, id, title, snippet)
std::vector<Citation> collect_citations(const std::vector<RetrievedNote>& notes, std::string_view answer);

}  // namespace pagelark::services::ai
