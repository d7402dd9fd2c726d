#include "routers/quote_topics.hpp"

#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/quote_topics/quote_topics.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services;

// Written straight, without a value tree: topics carry hundreds of items.
template <class T>
Response json(const T& out) {
    return Response::json(json_text(out));
}

// List answers that must not be cached.
template <class T>
Response no_store_json(const T& out) {
    return no_store(json(out));
}

Response ok() { return Response::json(R"({"ok":true})"); }

Task<Response> list_quote_topics(AppState& s, Request&, const AuthUser& auth) {
    co_return no_store_json(co_await svc::list_quote_topics(s, auth.user.id));
}

Task<Response> create_quote_topic(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::TopicCreateIn>(req);
    co_return json(co_await svc::create_quote_topic(s, auth.user.id, std::move(body)));
}

Task<Response> find_topics_by_comment(AppState& s, Request& req, const AuthUser& auth) {
    auto comment_id = path_i64(req, "comment_id");
    co_return no_store_json(co_await svc::find_topics_by_comment(s, auth.user.id, comment_id));
}

Task<Response> get_quote_topic(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    co_return no_store_json(co_await svc::get_quote_topic(s, auth.user.id, topic_id));
}

Task<Response> update_quote_topic(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto body = read_json_body<svc::TopicUpdateIn>(req);
    co_return json(co_await svc::update_quote_topic(s, auth.user.id, topic_id, std::move(body)));
}

Task<Response> delete_quote_topic(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    co_await svc::delete_quote_topic(s, auth.user.id, topic_id);
    co_return ok();
}

Task<Response> add_quote_topic_item(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto body = read_json_body<svc::ItemAddIn>(req);
    co_return json(co_await svc::add_quote_topic_item(s, auth.user.id, topic_id, std::move(body)));
}

Task<Response> reorder_quote_topic_items(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto body = read_json_body<svc::ItemsOrderIn>(req);
    co_await svc::reorder_quote_topic_items(s, auth.user.id, topic_id, std::move(body));
    co_return ok();
}

Task<Response> delete_quote_topic_item(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto item_id = path_i64(req, "item_id");
    co_await svc::delete_quote_topic_item(s, auth.user.id, topic_id, item_id);
    co_return ok();
}

Task<Response> create_quote_topic_relation(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto body = read_json_body<svc::RelationCreateIn>(req);
    co_return json(co_await svc::create_quote_topic_relation(s, auth.user.id, topic_id, std::move(body)));
}

Task<Response> delete_quote_topic_relation(AppState& s, Request& req, const AuthUser& auth) {
    auto topic_id = path_i64(req, "topic_id");
    auto relation_id = path_i64(req, "relation_id");
    co_await svc::delete_quote_topic_relation(s, auth.user.id, topic_id, relation_id);
    co_return ok();
}

}  // namespace

http::Router quote_topics_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/quote-topics", signed_in(state, list_quote_topics));
    r.post("/api/quote-topics", signed_in(state, create_quote_topic));
    r.get("/api/quote-topics/by-comment/{comment_id}", signed_in(state, find_topics_by_comment));
    r.get("/api/quote-topics/{topic_id}", signed_in(state, get_quote_topic));
    r.patch("/api/quote-topics/{topic_id}", signed_in(state, update_quote_topic));
    r.del("/api/quote-topics/{topic_id}", signed_in(state, delete_quote_topic));
    r.post("/api/quote-topics/{topic_id}/items", signed_in(state, add_quote_topic_item));
    r.put("/api/quote-topics/{topic_id}/items/order", signed_in(state, reorder_quote_topic_items));
    r.del("/api/quote-topics/{topic_id}/items/{item_id}", signed_in(state, delete_quote_topic_item));
    r.post("/api/quote-topics/{topic_id}/relations", signed_in(state, create_quote_topic_relation));
    r.del("/api/quote-topics/{topic_id}/relations/{relation_id}", signed_in(state, delete_quote_topic_relation));
    return r;
}

}  // namespace pagelark::routers
