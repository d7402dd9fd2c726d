#pragma once
// Reading status, completions, the yearly report, quotes, wrap-ups and plans
// of a signed-in user's book notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/task.hpp"
#include "core/typed_body.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::reading {

struct StatusIn {
    static constexpr std::string_view kTypeName = "StatusIn";
    std::string status;
    std::optional<std::string> tz;
    std::optional<std::string> client_day;
    template <class R>
    void fields(R& r) {
        r("status", status);
        r("tz", tz);
        r("client_day", client_day);
    }
};

struct WrapupIn {
    static constexpr std::string_view kTypeName = "WrapupIn";
    std::string session_key;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> percent;
    std::optional<std::string> chapter;
    std::optional<std::string> takeaway;
    std::optional<std::string> next_intent;
    std::optional<std::int64_t> minutes;
    std::optional<std::string> client_day;
    std::optional<std::string> tz;
    template <class R>
    void fields(R& r) {
        r("session_key", session_key);
        r("page", page);
        r("total", total);
        r("percent", percent);
        r("chapter", chapter);
        r("takeaway", takeaway);
        r("next_intent", next_intent);
        r("minutes", minutes);
        r("client_day", client_day);
        r("tz", tz);
    }
};

struct PlanIn {
    static constexpr std::string_view kTypeName = "PlanIn";
    std::optional<std::string> target_date;
    std::optional<std::string> memo;
    template <class R>
    void fields(R& r) {
        r("target_date", target_date);
        r("memo", memo);
    }
};

struct NoteIdQuery {
    std::optional<std::int64_t> note_id;
    template <class R>
    void fields(R& r) {
        r("note_id", note_id);
    }
};

struct LimitNoteIdQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> note_id;
    template <class R>
    void fields(R& r) {
        r("limit", limit);
        r("note_id", note_id);
    }
};

struct YearQuery {
    std::optional<std::int64_t> year;
    template <class R>
    void fields(R& r) {
        r("year", year);
    }
};

// Accepted wrap-up values; the integers fit 32 bits.
struct WrapupValues {
    std::string session_key;
    std::optional<std::int32_t> page, total, percent, minutes;
    std::optional<std::string> chapter, takeaway, next_intent, client_day, tz;
};

// The first refusal of the body's values, in the order the checks are made.
WrapupValues validate_wrapup(const WrapupIn& in);

// The caller's live note's title; 404 "笔记未找到" otherwise.
Task<std::string> load_owned_note_title(AppState& state, std::int64_t user_id, std::int64_t note_id);

Task<boost::json::array> list_reading_status(AppState& state, std::int64_t user_id);
Task<boost::json::object> put_reading_status(AppState& state, std::int64_t user_id, std::int64_t note_id, StatusIn in);
Task<boost::json::array> list_reading_completions(AppState& state, std::int64_t user_id, NoteIdQuery q);
Task<boost::json::object> get_reading_annual(AppState& state, std::int64_t user_id, YearQuery q);
Task<boost::json::array> list_reading_quotes(AppState& state, std::int64_t user_id, NoteIdQuery q);
Task<boost::json::object> post_reading_wrapup(AppState& state, std::int64_t user_id, LimitNoteIdQuery q, WrapupIn in);
Task<boost::json::array> list_reading_wrapups(AppState& state, std::int64_t user_id, LimitNoteIdQuery q);
Task<boost::json::object> get_reading_plan(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<boost::json::object> put_reading_plan(AppState& state, std::int64_t user_id, std::int64_t note_id, PlanIn in);
Task<void> delete_reading_plan(AppState& state, std::int64_t user_id, std::int64_t note_id);

}  // namespace pagelark::services::reading
