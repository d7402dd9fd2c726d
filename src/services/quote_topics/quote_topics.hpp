#pragma once
// Quote topics: named collections of the user's highlights (top-level
// comments that carry a quote), their order and typed relations. Every
// operation of the quote-topic routes with its SQL, answering JSON texts;
// refusals are AppError, database failures escape.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct TopicRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> description;
    db::OptTime created_at, updated_at;
    static TopicRow from_row(const db::Row& r);
};

struct TopicItemRow {
    std::int64_t id = 0;
    std::int32_t position = 0;
    db::OptTime created_at;
    std::int64_t comment_id = 0;
    std::int64_t note_id = 0;
    std::int32_t page_index = 0;  // a NULL page reads as 0
    std::optional<std::string> quote;
    std::string body;
    std::optional<std::string> prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::string note_title;
    std::optional<std::string> properties;
    static TopicItemRow from_row(const db::Row& r);
};

struct TopicRelationRow {
    std::int64_t id = 0;
    std::int64_t from_item_id = 0, to_item_id = 0;
    std::string relation;
    std::optional<std::string> note;
    db::OptTime created_at;
    static TopicRelationRow from_row(const db::Row& r);
};

struct TopicCreateIn {
    static constexpr std::string_view kTypeName = "TopicCreateIn";
    std::string title;
    std::optional<std::string> description;
    template <class R>
    void fields(R& r) {
        r("title", title);
        r("description", description);
    }
};

struct TopicUpdateIn {
    static constexpr std::string_view kTypeName = "TopicUpdateIn";
    std::optional<std::string> title, description;
    template <class R>
    void fields(R& r) {
        r("title", title);
        r("description", description);
    }
};

struct ItemAddIn {
    static constexpr std::string_view kTypeName = "ItemAddIn";
    std::int64_t comment_id = 0;
    template <class R>
    void fields(R& r) {
        r("comment_id", comment_id);
    }
};

struct ItemsOrderIn {
    static constexpr std::string_view kTypeName = "ItemsOrderIn";
    std::vector<std::int64_t> item_ids;
    template <class R>
    void fields(R& r) {
        r("item_ids", item_ids);
    }
};

struct RelationCreateIn {
    static constexpr std::string_view kTypeName = "RelationCreateIn";
    std::int64_t from_item_id = 0, to_item_id = 0;
    std::string relation;
    std::optional<std::string> note;
    template <class R>
    void fields(R& r) {
        r("from_item_id", from_item_id);
        r("to_item_id", to_item_id);
        r("relation", relation);
        r("note", note);
    }
};

// Trimmed (Unicode White_Space), or none when nothing is left.
std::optional<std::string> trim_to_optional(std::string_view text);
// None stays none; blank is 422 "标题不能为空"; cut to 120 characters.
std::optional<std::string> normalize_topic_title(const std::optional<std::string>& title);
// The "ebook"."author" member of a note's properties text, trimmed; "" when none.
std::string topic_item_author(const std::optional<std::string>& properties);

// The answer objects, members in ascending key order.
void write_topic_json(const TopicRow& row, std::int64_t item_count, std::int64_t book_count, std::string& out);
void write_topic_item_json(const TopicItemRow& row, std::string_view author, std::string& out);
void write_topic_relation_json(const TopicRelationRow& row, std::string& out);

Task<TopicRow> find_user_topic(AppState& state, std::int64_t topic_id, std::int64_t user_id);

Task<std::string> list_quote_topics(AppState& state, std::int64_t user_id);
Task<std::string> create_quote_topic(AppState& state, std::int64_t user_id, TopicCreateIn in);
Task<std::string> get_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id);
Task<std::string> update_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                            TopicUpdateIn in);
Task<void> delete_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id);
Task<std::string> find_topics_by_comment(AppState& state, std::int64_t user_id, std::int64_t comment_id);
Task<std::string> add_quote_topic_item(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                              ItemAddIn in);
Task<void> reorder_quote_topic_items(AppState& state, std::int64_t user_id, std::int64_t topic_id, ItemsOrderIn in);
Task<void> delete_quote_topic_item(AppState& state, std::int64_t user_id, std::int64_t topic_id, std::int64_t item_id);
Task<std::string> create_quote_topic_relation(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                                     RelationCreateIn in);
Task<void> delete_quote_topic_relation(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                       std::int64_t relation_id);

}  // namespace pagelark::services
