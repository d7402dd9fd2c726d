#pragma once
// Quote topics: named collections of the user's highlights (top-level
// comments that carry a quote), their order and typed relations. Every
// operation of the quote-topic routes with its SQL, answering records that
// the general writer writes (members in ascending key order); refusals are
// AppError, database failures escape.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct TopicRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> description;
    db::OptTime created_at, updated_at;
};
PAGELARK_RECORD(TopicRow, id, title, description, created_at, updated_at)

// A topic with its counts, as listed and as answered.
struct TopicOut : TopicRow {
    std::int64_t item_count = 0;
    std::int64_t book_count = 0;
};
PAGELARK_DERIVED_RECORD(TopicOut, TopicRow, item_count, book_count)

struct TopicItemRow {
    std::int64_t id = 0;
    std::int32_t position = 0;
    db::OptTime created_at;
    std::int64_t comment_id = 0;
    std::int64_t note_id = 0;
    std::optional<std::int32_t> page_index;
    std::optional<std::string> quote;
    std::string body;
    std::optional<std::string> prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::string note_title;
    std::optional<std::string> properties;
};
PAGELARK_RECORD(TopicItemRow, id, position, created_at, comment_id, note_id, page_index, quote, body, prefix, suffix,
                start_offset, note_title, properties)

struct TopicItemOut {
    std::string author;
    std::string body;
    std::int64_t comment_id = 0;
    db::OptTime created_at;
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::string note_title;
    std::int32_t page_index = 0;  // a NULL page reads as 0
    std::int32_t position = 0;
    std::optional<std::string> prefix;
    std::string quote;  // a NULL quote reads as ""
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> suffix;
};
PAGELARK_RECORD(TopicItemOut, author, body, comment_id, created_at, id, note_id, note_title, page_index, position,
                prefix, quote, start_offset, suffix)

struct TopicRelationRow {
    std::int64_t id = 0;
    std::int64_t from_item_id = 0, to_item_id = 0;
    std::string relation;
    std::optional<std::string> note;
    db::OptTime created_at;
};
PAGELARK_RECORD(TopicRelationRow, id, from_item_id, to_item_id, relation, note, created_at)

struct TopicDetail {
    std::vector<TopicItemOut> items;
    std::vector<TopicRelationRow> relations;
    TopicOut topic;
};
PAGELARK_RECORD(TopicDetail, items, relations, topic)

struct TopicCreateIn {
    static constexpr std::string_view kTypeName = "TopicCreateIn";
    std::string title;
    std::optional<std::string> description;
};
PAGELARK_RECORD(TopicCreateIn, title, description)

struct TopicUpdateIn {
    static constexpr std::string_view kTypeName = "TopicUpdateIn";
    std::optional<std::string> title, description;
};
PAGELARK_RECORD(TopicUpdateIn, title, description)

struct ItemAddIn {
    static constexpr std::string_view kTypeName = "ItemAddIn";
    std::int64_t comment_id = 0;
};
PAGELARK_RECORD(ItemAddIn, comment_id)

struct ItemsOrderIn {
    static constexpr std::string_view kTypeName = "ItemsOrderIn";
    std::vector<std::int64_t> item_ids;
};
PAGELARK_RECORD(ItemsOrderIn, item_ids)

struct RelationCreateIn {
    static constexpr std::string_view kTypeName = "RelationCreateIn";
    std::int64_t from_item_id = 0, to_item_id = 0;
    std::string relation;
    std::optional<std::string> note;
};
PAGELARK_RECORD(RelationCreateIn, from_item_id, to_item_id, relation, note)

// Trimmed (Unicode White_Space), or none when nothing is left.
std::optional<std::string> trim_to_optional(std::string_view text);
// None stays none; blank is 422 "标题不能为空"; cut to 120 characters.
std::optional<std::string> normalize_topic_title(const std::optional<std::string>& title);
// The "ebook"."author" member of a note's properties text, trimmed; "" when none.
std::string topic_item_author(const std::optional<std::string>& properties);

// NotFound "主题不存在" unless the topic is the caller's.
Task<TopicRow> find_user_topic(Process& state, CallerId caller, TopicId topic);

Task<std::vector<TopicOut>> list_quote_topics(Process& state, CallerId caller);
Task<TopicOut> create_quote_topic(Process& state, CallerId caller, TopicCreateIn in);
Task<TopicDetail> get_quote_topic(Process& state, CallerId caller, TopicId topic);
Task<TopicOut> update_quote_topic(Process& state, CallerId caller, TopicId topic, TopicUpdateIn in);
Task<void> delete_quote_topic(Process& state, CallerId caller, TopicId topic);
// The ids of the user's topics that hold the highlight.
Task<std::vector<std::int64_t>> find_topics_by_comment(Process& state, CallerId caller, CommentId comment);
Task<TopicItemOut> add_quote_topic_item(Process& state, CallerId caller, TopicId topic, ItemAddIn in);
Task<void> reorder_quote_topic_items(Process& state, CallerId caller, TopicId topic, ItemsOrderIn in);
Task<void> delete_quote_topic_item(Process& state, CallerId caller, TopicId topic, TopicItemId item);
Task<TopicRelationRow> create_quote_topic_relation(Process& state, CallerId caller, TopicId topic, RelationCreateIn in);
Task<void> delete_quote_topic_relation(Process& state, CallerId caller, TopicId topic, TopicRelationId relation);

}  // namespace pagelark::services
