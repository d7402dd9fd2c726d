#pragma once
// The answers of the AI routes that are not a stored record's.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record_fields.hpp"
#include "services/ai/ai_ask.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_text.hpp"

namespace pagelark::services::ai {

// {"detail": ...} with a status of the route's own (a failed or empty call).
struct DetailOut {
    std::string detail;
};
PAGELARK_RECORD(DetailOut, detail)

struct ModelOut {
    std::string model;
};
PAGELARK_RECORD(ModelOut, model)

struct AskSourcesOut {
    std::vector<RetrievedNote> sources;
    std::string model;
    std::int64_t est_tokens = 0;
};
PAGELARK_RECORD(AskSourcesOut, sources, model, est_tokens)

// The call's time, model and usage, which end every completion-based answer.
struct CompletionTail {
    std::int64_t elapsed_ms = 0;
    std::string model;
    std::optional<AnswerUsage> usage;
};
PAGELARK_RECORD(CompletionTail, elapsed_ms, model, usage)

// A completion-based answer: the route's own members (Head), then the tail.
template <class Head>
struct CompletionOut : Head, CompletionTail {
    BOOST_DESCRIBE_CLASS(CompletionOut, (Head, CompletionTail), (), (), ())
};

template <class Head>
CompletionOut<Head> completion_out(Head head, const AiCallResult& result) {
    return {std::move(head), CompletionTail{result.elapsed_ms, result.model, answer_usage(result)}};
}

// The heads, one a route.
struct SummaryHead {
    std::string summary;
};
PAGELARK_RECORD(SummaryHead, summary)

struct PointsHead {
    std::vector<std::string> points;
};
PAGELARK_RECORD(PointsHead, points)

struct TitlesHead {
    std::vector<std::string> titles;
};
PAGELARK_RECORD(TitlesHead, titles)

struct TagsHead {
    std::vector<std::string> tags, categories;
};
PAGELARK_RECORD(TagsHead, tags, categories)

struct ConditionsHead {
    SearchConditions conditions;
};
PAGELARK_RECORD(ConditionsHead, conditions)

struct ChatHead {
    std::string result;
};
PAGELARK_RECORD(ChatHead, result)

}  // namespace pagelark::services::ai
