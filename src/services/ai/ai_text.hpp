#pragma once
// Readers of model answers: the JSON object inside an answer, list items,
// tag and category suggestions, and search conditions cleaned against the
// user's own names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record.hpp"

namespace pagelark::services::ai {

// The object between the first "{" and the last "}", when that slice parses as one.
std::optional<PyValue> extract_json_object(std::string_view answer);
// The first `limit` texts as a spaced JSON list, for prompts.
std::string py_json_string_list(const std::vector<std::string>& items, std::size_t limit = SIZE_MAX);

// The list under `key` of the answer's object, else the answer's lines;
// marks and numbering removed, over-long items dropped, case-insensitive
// duplicates dropped.
std::vector<std::string> read_answer_list(std::string_view answer, std::string_view key, std::size_t max_items,
                                          std::size_t max_chars);

// Suggested names: known ones in their known form, excluded ones dropped.
std::vector<std::string> normalize_suggestions(const PyValue* value, const std::vector<std::string>& known,
                                               const std::vector<std::string>& excluded, std::size_t max);

std::vector<std::string> clean_text_list(const PyValue* value, std::size_t max_count, std::size_t max_chars);
// Known names among the candidates; the others become questions (up to 3 in all).
std::vector<std::string> match_known_names(const PyValue* value, const std::vector<std::string>& known,
                                           std::size_t max_count, std::vector<std::string>& questions,
                                           std::string_view label);
std::string py_text_lower(const PyValue* value);
std::optional<std::string> parse_ymd_date(const PyValue* value);

// The search conditions of a model's object, every member present; the
// single values are a text or null.
struct SearchConditions {
    std::vector<std::string> keywords, phrases, exclude_keywords, tags;
    PyValue category, task_state, time_field, time_start, time_end;
    std::string confidence;
    std::vector<std::string> questions;
};
PAGELARK_RECORD(SearchConditions, keywords, phrases, exclude_keywords, tags, category, task_state, time_field,
                time_start, time_end, confidence, questions)
// A value that is no object reads as an empty object.
SearchConditions normalize_search_conditions(const PyValue& object, const std::vector<std::string>& known_tags,
                                             const std::vector<std::string>& known_categories);

}  // namespace pagelark::services::ai
