#include "routers/recall.hpp"

#include "core/query.hpp"
#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/recall/recall.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::recall;

[[noreturn]] void refuse(std::vector<Issue> issues) {
    throw validation_issues(std::move(issues));
}

template <class T>
void collect(std::vector<Issue>& issues, std::variant<T, Issue>& r) {
    if (auto* i = std::get_if<Issue>(&r)) issues.push_back(std::move(*i));
}

// A card id beyond 64 bits names no card.
RecallCardId card_id_of(Int128 v) {
    if (v < INT64_MIN || v > INT64_MAX) throw not_found("回忆卡不存在");
    return RecallCardId{static_cast<std::int64_t>(v)};
}

// Day (at most 10 characters) and an integer, their Issues together.
std::pair<std::string, std::int64_t> day_and_int(const Request& req, std::string_view name, Int128 fallback, Int128 ge,
                                                 Int128 le) {
    auto query = parse_query_pairs(req.query);
    auto day = svc::read_query_text_param(query, "day", 10);
    auto n = svc::read_query_int_param(query, name, fallback, ge, le);
    std::vector<Issue> issues;
    collect(issues, day);
    collect(issues, n);
    if (!issues.empty()) refuse(std::move(issues));
    return {std::get<std::string>(day), static_cast<std::int64_t>(std::get<Int128>(n))};
}

Task<Response> get_recall_queue(Process& s, Request& req, const AuthUser& auth) {
    auto [day, limit] = day_and_int(req, "limit", 5, 1, 10);
    auto parsed = svc::parse_day_text(day);
    if (auto* msg = std::get_if<std::string>(&parsed)) throw unprocessable(*msg);
    co_return answer_py(co_await svc::get_recall_queue(s, auth.caller(), day, limit));
}

Task<Response> get_recall_summary(Process& s, Request& req, const AuthUser& auth) {
    auto [day, days] = day_and_int(req, "days", 30, 7, 120);
    co_return answer_py(co_await svc::compute_recall_summary(s, auth.caller(), day, days));
}

Task<Response> delete_recall_card(Process& s, Request& req, const AuthUser& auth) {
    auto id = svc::read_path_int_param(path_text(req, "card_id"), "card_id");
    if (auto* issue = std::get_if<Issue>(&id)) refuse({std::move(*issue)});
    auto card_id = card_id_of(std::get<Int128>(id));
    co_return answer_py(co_await svc::delete_recall_card(s, auth.caller(), card_id));
}

Task<Response> answer_recall_card(Process& s, Request& req, const AuthUser& auth) {
    auto id = svc::read_path_int_param(path_text(req, "card_id"), "card_id");
    auto body = svc::parse_recall_answer(req.body);
    std::vector<Issue> issues;
    collect(issues, id);
    if (auto* list = std::get_if<std::vector<Issue>>(&body))
        for (auto& i : *list) issues.push_back(std::move(i));
    if (!issues.empty()) refuse(std::move(issues));
    auto in = std::get<svc::RecallAnswerIn>(std::move(body));
    // The day is checked before the card is looked up.
    auto parsed = svc::parse_day_text(in.day);
    if (auto* msg = std::get_if<std::string>(&parsed)) throw unprocessable(*msg);
    auto card_id = card_id_of(std::get<Int128>(id));
    co_return answer_py(co_await svc::answer_recall_card(s, auth.caller(), card_id, std::move(in)));
}

}  // namespace

http::Router recall_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/recall/queue", signed_in(state, get_recall_queue));
    r.get("/api/recall/summary", signed_in(state, get_recall_summary));
    r.del("/api/recall/cards/{card_id}", signed_in(state, delete_recall_card));
    r.post("/api/recall/cards/{card_id}/answer", signed_in(state, answer_recall_card));
    return r;
}

}  // namespace pagelark::routers
