/*
 * Binds the routes for quote topics, their items and their relations, all behind sign-in. The GET
 * routes answer with no-store; changes answer either with the service's result or with one shared
 * acknowledgement. The writers and the topic id input are built once at the top and copied by
 * value into each binding, so the returned router refers to no local of the function.
 */
#include "routers/quote_topics.hpp"

#include "routers/route_kit.hpp"
#include "services/quote_topics/quote_topics.hpp"

namespace pagelark::routers {

http::Router quote_topics_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    // Written straight, without a value tree: topics carry hundreds of items.
    // Lists must not be cached.
    constexpr auto list = no_store(answer_json);
    // The writer holds only a view of this text; a string literal outlives the router, which a
    // local std::string would not.
    constexpr auto ok = answer_fixed(R"({"ok":true})");
    // Shared by the routes below so that they all parse the segment alike; the name must match the
    // {topic_id} in each path.
    const auto topic = path_id<TopicId>("topic_id");
    http::Router r;
    r.get("/api/quote-topics", signed_in(state, calls(svc::list_quote_topics, user_id, list)));
    r.post("/api/quote-topics",
           signed_in(state, calls(svc::create_quote_topic, user_id, body<svc::TopicCreateIn>, answer_json)));
    r.get("/api/quote-topics/by-comment/{comment_id}",
          signed_in(state, calls(svc::find_topics_by_comment, user_id, path_id<CommentId>("comment_id"), list)));
    r.get("/api/quote-topics/{topic_id}", signed_in(state, calls(svc::get_quote_topic, user_id, topic, list)));
    r.patch("/api/quote-topics/{topic_id}",
            signed_in(state, calls(svc::update_quote_topic, user_id, topic, body<svc::TopicUpdateIn>, answer_json)));
    r.del("/api/quote-topics/{topic_id}", signed_in(state, calls(svc::delete_quote_topic, user_id, topic, ok)));
    r.post("/api/quote-topics/{topic_id}/items",
           signed_in(state, calls(svc::add_quote_topic_item, user_id, topic, body<svc::ItemAddIn>, answer_json)));
    // The topic id is parsed before the body, so a bad id is refused even when the order list is
    // malformed too.
    r.put("/api/quote-topics/{topic_id}/items/order",
          signed_in(state, calls(svc::reorder_quote_topic_items, user_id, topic, body<svc::ItemsOrderIn>, ok)));
    // The two ids are separate inputs parsed in turn, so a bad one is quoted by its value: items/x
    // gives "Cannot parse `x` to a `i64`", with no index as read_path_ids would add.
    r.del("/api/quote-topics/{topic_id}/items/{item_id}",
          signed_in(state, calls(svc::delete_quote_topic_item, user_id, topic, path_id<TopicItemId>("item_id"), ok)));
    r.post("/api/quote-topics/{topic_id}/relations",
           signed_in(state, calls(svc::create_quote_topic_relation, user_id, topic, body<svc::RelationCreateIn>,
                                  answer_json)));
    r.del("/api/quote-topics/{topic_id}/relations/{relation_id}",
          signed_in(state, calls(svc::delete_quote_topic_relation, user_id, topic,
                                 path_id<TopicRelationId>("relation_id"), ok)));
    return r;
}

}  // namespace pagelark::routers
