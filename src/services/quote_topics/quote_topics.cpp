#include "services/quote_topics/quote_topics.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "services/notes/note_create.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

constexpr std::string_view kRelationColumns = "id, from_item_id, to_item_id, relation, note, created_at";

template <class T>
void put_int(std::string& out, T v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

template <class T>
void put_opt_int(std::string& out, const std::optional<T>& v) {
    if (v) put_int(out, *v);
    else out += "null";
}

void put_opt_text(std::string& out, const std::optional<std::string>& v) {
    if (v) write_json_string(*v, out);
    else out += "null";
}

void put_time(std::string& out, const db::OptTime& t) { put_opt_text(out, db::format_opt_datetime(t)); }

// find_user_topic inside a transaction, holding the topic's row lock until
// it ends: adds, orders and relation writes of one topic run one at a time.
Task<TopicRow> lock_user_topic(db::Transaction& tx, std::int64_t topic_id, std::int64_t user_id) {
    auto row = co_await tx.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? AND user_id = ? FOR UPDATE",
        topic_id, user_id);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

Task<TopicRow> find_topic(AppState& state, std::int64_t topic_id) {
    auto row = co_await state.pool.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? LIMIT 1", topic_id);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

struct HighlightRow {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::optional<std::int32_t> page_index;
    std::optional<std::string> quote;
    std::string body;
    std::optional<std::string> prefix, suffix;
    std::optional<std::int32_t> start_offset;
    static HighlightRow from_row(const db::Row& r) {
        return {r.get<std::int64_t>("id"),
                r.get<std::int64_t>("note_id"),
                r.get<std::optional<std::int32_t>>("page_index"),
                r.get<std::optional<std::string>>("quote"),
                r.get<std::string>("body"),
                r.get<std::optional<std::string>>("prefix"),
                r.get<std::optional<std::string>>("suffix"),
                r.get<std::optional<std::int32_t>>("start_offset")};
    }
};

}  // namespace

TopicRow TopicRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"), r.get<std::string>("title"), r.get<std::optional<std::string>>("description"),
            r.get<db::OptTime>("created_at"), r.get<db::OptTime>("updated_at")};
}

TopicItemRow TopicItemRow::from_row(const db::Row& r) {
    TopicItemRow t;
    t.id = r.get<std::int64_t>("id");
    t.position = r.get<std::int32_t>("position");
    t.created_at = r.get<db::OptTime>("created_at");
    t.comment_id = r.get<std::int64_t>("comment_id");
    t.note_id = r.get<std::int64_t>("note_id");
    t.page_index = r.get<std::optional<std::int32_t>>("page_index").value_or(0);
    t.quote = r.get<std::optional<std::string>>("quote");
    t.body = r.get<std::string>("body");
    t.prefix = r.get<std::optional<std::string>>("prefix");
    t.suffix = r.get<std::optional<std::string>>("suffix");
    t.start_offset = r.get<std::optional<std::int32_t>>("start_offset");
    t.note_title = r.get<std::string>("note_title");
    t.properties = r.get<std::optional<std::string>>("properties");
    return t;
}

TopicRelationRow TopicRelationRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),           r.get<std::int64_t>("from_item_id"),
            r.get<std::int64_t>("to_item_id"),   r.get<std::string>("relation"),
            r.get<std::optional<std::string>>("note"), r.get<db::OptTime>("created_at")};
}

std::optional<std::string> trim_to_optional(std::string_view text) {
    auto t = utf8::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> normalize_topic_title(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    auto t = utf8::trim(*title);
    if (t.empty()) throw unprocessable("标题不能为空");
    return cut_chars(t, 120);
}

std::string topic_item_author(const std::optional<std::string>& properties) {
    if (!properties) return std::string();
    boost::system::error_code ec;
    auto v = bj::parse(*properties, ec);
    if (ec || !v.is_object()) return std::string();
    const auto* ebook = v.get_object().if_contains("ebook");
    if (!ebook || !ebook->is_object()) return std::string();
    const auto* author = ebook->get_object().if_contains("author");
    if (!author || author->is_null()) return std::string();
    std::string text = author->is_string() ? std::string(author->get_string()) : json::write_sorted(*author);
    return std::string(utf8::trim(text));
}

void write_topic_json(const TopicRow& row, std::int64_t item_count, std::int64_t book_count, std::string& out) {
    out += "{\"book_count\":";
    put_int(out, book_count);
    out += ",\"created_at\":";
    put_time(out, row.created_at);
    out += ",\"description\":";
    put_opt_text(out, row.description);
    out += ",\"id\":";
    put_int(out, row.id);
    out += ",\"item_count\":";
    put_int(out, item_count);
    out += ",\"title\":";
    write_json_string(row.title, out);
    out += ",\"updated_at\":";
    put_time(out, row.updated_at);
    out += '}';
}

void write_topic_item_json(const TopicItemRow& row, std::string_view author, std::string& out) {
    out += "{\"author\":";
    write_json_string(author, out);
    out += ",\"body\":";
    write_json_string(row.body, out);
    out += ",\"comment_id\":";
    put_int(out, row.comment_id);
    out += ",\"created_at\":";
    put_time(out, row.created_at);
    out += ",\"id\":";
    put_int(out, row.id);
    out += ",\"note_id\":";
    put_int(out, row.note_id);
    out += ",\"note_title\":";
    write_json_string(row.note_title, out);
    out += ",\"page_index\":";
    put_int(out, row.page_index);
    out += ",\"position\":";
    put_int(out, row.position);
    out += ",\"prefix\":";
    put_opt_text(out, row.prefix);
    out += ",\"quote\":";
    write_json_string(row.quote ? std::string_view(*row.quote) : std::string_view(), out);
    out += ",\"start_offset\":";
    put_opt_int(out, row.start_offset);
    out += ",\"suffix\":";
    put_opt_text(out, row.suffix);
    out += '}';
}

void write_topic_relation_json(const TopicRelationRow& row, std::string& out) {
    out += "{\"created_at\":";
    put_time(out, row.created_at);
    out += ",\"from_item_id\":";
    put_int(out, row.from_item_id);
    out += ",\"id\":";
    put_int(out, row.id);
    out += ",\"note\":";
    put_opt_text(out, row.note);
    out += ",\"relation\":";
    write_json_string(row.relation, out);
    out += ",\"to_item_id\":";
    put_int(out, row.to_item_id);
    out += '}';
}

Task<TopicRow> find_user_topic(AppState& state, std::int64_t topic_id, std::int64_t user_id) {
    auto row = co_await state.pool.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? AND user_id = ? LIMIT 1",
        topic_id, user_id);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

// ---------------------------------------------------------------- topics

Task<std::string> list_quote_topics(AppState& state, std::int64_t user_id) {
    auto rows = co_await state.pool.fetch_all<db::Row>(
        "SELECT t.id, t.title, t.description, t.created_at, t.updated_at, COUNT(DISTINCT i.id), COUNT(DISTINCT "
        "c.note_id) FROM quote_topics t LEFT JOIN quote_topic_items i ON i.topic_id = t.id LEFT JOIN note_comments c "
        "ON c.id = i.comment_id WHERE t.user_id = ? GROUP BY t.id ORDER BY t.updated_at DESC",
        user_id);
    std::string out = "[";
    for (const auto& r : rows) {
        TopicRow t{r.get<std::int64_t>(std::size_t{0}), r.get<std::string>(std::size_t{1}), r.get<std::optional<std::string>>(std::size_t{2}),
                   r.get<db::OptTime>(std::size_t{3}), r.get<db::OptTime>(std::size_t{4})};
        if (out.size() > 1) out += ',';
        write_topic_json(t, r.get<std::int64_t>(std::size_t{5}), r.get<std::int64_t>(std::size_t{6}), out);
    }
    out += ']';
    co_return out;
}

Task<std::string> create_quote_topic(AppState& state, std::int64_t user_id, TopicCreateIn in) {
    auto title = normalize_topic_title(in.title);
    std::optional<std::string> description;
    if (in.description) description = trim_to_optional(*in.description);
    auto r = co_await state.pool.execute(
        "INSERT INTO quote_topics (user_id, title, description, created_at, updated_at) VALUES (?, ?, ?, NOW(), NOW())",
        user_id, *title, description);
    auto row = co_await find_topic(state, static_cast<std::int64_t>(r.last_insert_id));
    std::string out;
    write_topic_json(row, 0, 0, out);
    co_return out;
}

Task<std::string> get_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id) {
    auto topic = co_await find_user_topic(state, topic_id, user_id);
    auto items = co_await state.pool.fetch_all<TopicItemRow>(
        "SELECT i.id, i.position, i.created_at, c.id AS comment_id, c.note_id, c.page_index, c.quote, c.body, c.prefix, "
        "c.suffix, c.start_offset, n.title AS note_title, n.properties FROM quote_topic_items i JOIN note_comments c ON "
        "c.id = i.comment_id JOIN notes n ON n.id = c.note_id WHERE i.topic_id = ? AND n.deleted_at IS NULL ORDER BY "
        "i.position ASC, i.id ASC",
        topic_id);
    auto relations = co_await state.pool.fetch_all<TopicRelationRow>(
        "SELECT id, from_item_id, to_item_id, relation, note, created_at FROM quote_topic_relations WHERE topic_id = ? "
        "ORDER BY id ASC",
        topic_id);
    std::size_t size = 128 + 200 * relations.size();
    for (const auto& i : items) size += 400 + i.body.size() + i.note_title.size() + (i.quote ? i.quote->size() : 0);
    std::string out;
    out.reserve(size);
    // Items of one book share its author: its properties are read once.
    std::unordered_map<std::int64_t, std::string> authors;
    out += "{\"items\":[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& i = items[k];
        auto [author, fresh] = authors.try_emplace(i.note_id);
        if (fresh) author->second = topic_item_author(i.properties);
        if (k) out += ',';
        write_topic_item_json(i, author->second, out);
    }
    out += "],\"relations\":[";
    for (std::size_t k = 0; k < relations.size(); ++k) {
        if (k) out += ',';
        write_topic_relation_json(relations[k], out);
    }
    out += "],\"topic\":";
    write_topic_json(topic, static_cast<std::int64_t>(items.size()), static_cast<std::int64_t>(authors.size()), out);
    out += '}';
    co_return out;
}

Task<std::string> update_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id, TopicUpdateIn in) {
    auto title = normalize_topic_title(in.title);
    std::optional<std::string> description;
    if (in.description) description = trim_to_optional(*in.description);
    auto topic = co_await find_user_topic(state, topic_id, user_id);
    if (title && *title == topic.title) title.reset();
    if (description && topic.description && *description == *topic.description) description.reset();
    if (title && description) {
        co_await state.pool.execute(
            "UPDATE quote_topics SET title = ?, description = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
            *title, *description, topic_id, user_id);
    } else if (title) {
        co_await state.pool.execute("UPDATE quote_topics SET title = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                    *title, topic_id, user_id);
    } else if (description) {
        co_await state.pool.execute(
            "UPDATE quote_topics SET description = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", *description,
            topic_id, user_id);
    }
    auto row = co_await find_topic(state, topic_id);
    auto counts = co_await state.pool.fetch_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(DISTINCT i.id), COUNT(DISTINCT c.note_id) FROM quote_topic_items i LEFT JOIN note_comments c ON "
        "c.id = i.comment_id WHERE i.topic_id = ?",
        topic_id);
    std::string out;
    write_topic_json(row, std::get<0>(counts), std::get<1>(counts), out);
    co_return out;
}

Task<void> delete_quote_topic(AppState& state, std::int64_t user_id, std::int64_t topic_id) {
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, topic_id, user_id);
    // Items and relations go with their topic: nothing else reaches them.
    co_await tx.execute("DELETE FROM quote_topic_relations WHERE topic_id = ?", topic_id);
    co_await tx.execute("DELETE FROM quote_topic_items WHERE topic_id = ?", topic_id);
    co_await tx.execute("DELETE FROM quote_topics WHERE id = ?", topic_id);
    co_await tx.commit();
}

Task<std::string> find_topics_by_comment(AppState& state, std::int64_t user_id, std::int64_t comment_id) {
    auto ids = co_await state.pool.fetch_all<std::int64_t>(
        "SELECT i.topic_id FROM quote_topic_items i JOIN quote_topics t ON t.id = i.topic_id WHERE t.user_id = ? AND "
        "i.comment_id = ?",
        user_id, comment_id);
    std::string out = "[";
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k) out += ',';
        put_int(out, ids[k]);
    }
    out += ']';
    co_return out;
}

// ---------------------------------------------------------------- items

Task<std::string> add_quote_topic_item(AppState& state, std::int64_t user_id, std::int64_t topic_id, ItemAddIn in) {
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, topic_id, user_id);
    auto highlight = co_await tx.fetch_optional<HighlightRow>(
        "SELECT id, note_id, page_index, quote, body, prefix, suffix, start_offset FROM note_comments WHERE id = ? AND "
        "user_id = ? AND parent_id IS NULL AND quote IS NOT NULL AND CHAR_LENGTH(TRIM(quote)) > 0 LIMIT 1",
        in.comment_id, user_id);
    if (!highlight) throw not_found("划线不存在或不是可加入的金句");
    auto note = co_await tx.fetch_optional<std::tuple<std::string, std::optional<std::string>, db::OptTime>>(
        "SELECT title, properties, deleted_at FROM notes WHERE id = ? LIMIT 1", highlight->note_id);
    if (!note || std::get<2>(*note)) throw not_found("原书已删除，无法加入主题");
    auto dup = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_items WHERE topic_id = ? AND comment_id = ? LIMIT 1", topic_id, highlight->id);
    if (dup) throw conflict("这条摘录已在主题里");
    auto max_position = co_await tx.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(MAX(position), 0) AS SIGNED) FROM quote_topic_items WHERE topic_id = ?", topic_id);
    auto position = static_cast<std::int32_t>(std::min<std::int64_t>(max_position + 1, INT32_MAX));
    db::ExecResult inserted;
    try {
        inserted = co_await tx.execute(
            "INSERT INTO quote_topic_items (topic_id, user_id, comment_id, position, created_at) VALUES (?, ?, ?, ?, "
            "NOW())",
            topic_id, user_id, highlight->id, position);
    } catch (const db::DbError& e) {
        if (e.is_duplicate_key()) throw conflict("这条摘录已在主题里");
        throw;
    }
    auto item_id = static_cast<std::int64_t>(inserted.last_insert_id);
    auto created_at = co_await tx.fetch_one<db::OptTime>("SELECT created_at FROM quote_topic_items WHERE id = ?", item_id);
    co_await tx.commit();

    TopicItemRow row;
    row.id = item_id;
    row.position = position;
    row.created_at = created_at;
    row.comment_id = highlight->id;
    row.note_id = highlight->note_id;
    row.page_index = highlight->page_index.value_or(0);
    row.quote = highlight->quote;
    row.body = highlight->body;
    row.prefix = highlight->prefix;
    row.suffix = highlight->suffix;
    row.start_offset = highlight->start_offset;
    row.note_title = std::get<0>(*note);
    row.properties = std::get<1>(*note);
    std::string out;
    write_topic_item_json(row, topic_item_author(row.properties), out);
    co_return out;
}

Task<void> reorder_quote_topic_items(AppState& state, std::int64_t user_id, std::int64_t topic_id, ItemsOrderIn in) {
    if (in.item_ids.size() > 200) throw unprocessable("item_ids 不能超过 200 项");
    // One transaction: a failed update leaves the earlier order whole.
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, topic_id, user_id);
    auto items = co_await tx.fetch_all<std::tuple<std::int64_t, std::int32_t>>(
        "SELECT id, position FROM quote_topic_items WHERE topic_id = ? ORDER BY id ASC", topic_id);
    std::unordered_map<std::int64_t, std::int32_t> listed;
    for (std::size_t i = 0; i < in.item_ids.size(); ++i) listed[in.item_ids[i]] = static_cast<std::int32_t>(i);
    auto k = static_cast<std::int32_t>(listed.size());
    std::vector<std::tuple<std::int32_t, std::int64_t>> unlisted;  // (position, id)
    for (const auto& [id, position] : items)
        if (!listed.contains(id)) unlisted.emplace_back(position, id);
    std::sort(unlisted.begin(), unlisted.end());
    std::unordered_map<std::int64_t, std::int32_t> rank;
    for (std::size_t r = 0; r < unlisted.size(); ++r) rank[std::get<1>(unlisted[r])] = static_cast<std::int32_t>(r);
    for (const auto& [id, position] : items) {
        auto it = listed.find(id);
        std::int32_t wanted = it != listed.end() ? it->second : k + rank[id];
        if (wanted != position)
            co_await tx.execute("UPDATE quote_topic_items SET position = ? WHERE id = ?", wanted, id);
    }
    co_await tx.commit();
}

Task<void> delete_quote_topic_item(AppState& state, std::int64_t user_id, std::int64_t topic_id, std::int64_t item_id) {
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, topic_id, user_id);
    auto found = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_items WHERE id = ? AND topic_id = ? LIMIT 1", item_id, topic_id);
    if (!found) throw not_found("摘录项不存在");
    // Relations naming the item would otherwise be shown for ever.
    co_await tx.execute("DELETE FROM quote_topic_relations WHERE topic_id = ? AND (from_item_id = ? OR to_item_id = ?)",
                        topic_id, item_id, item_id);
    co_await tx.execute("DELETE FROM quote_topic_items WHERE id = ?", item_id);
    co_await tx.commit();
}

// ---------------------------------------------------------------- relations

Task<std::string> create_quote_topic_relation(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                            RelationCreateIn in) {
    std::string relation(utf8::trim(in.relation));
    if (relation != "support" && relation != "oppose" && relation != "supplement")
        throw unprocessable("relation 只能是 support / oppose / supplement");
    if (in.note && utf8::char_count(*in.note) > 200) throw unprocessable("note 不能超过 200 字符");
    if (in.from_item_id == in.to_item_id) throw unprocessable("不能与自己建立关系");

    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, topic_id, user_id);
    auto ends = co_await tx.fetch_all<std::int64_t>("SELECT id FROM quote_topic_items WHERE topic_id = ? AND id IN (?, ?)",
                                                    topic_id, in.from_item_id, in.to_item_id);
    std::unordered_set<std::int64_t> end_set(ends.begin(), ends.end());
    if (end_set.size() != 2) throw not_found("关系两端必须都是本主题内的摘录");
    static const std::string kSame = std::string("SELECT ") + std::string(kRelationColumns) +
                                     " FROM quote_topic_relations WHERE topic_id = ? AND from_item_id = ? AND "
                                     "to_item_id = ? AND relation = ? LIMIT 1";
    auto same = co_await tx.fetch_optional<TopicRelationRow>(kSame, topic_id, in.from_item_id, in.to_item_id, relation);
    if (same) {
        co_await tx.commit();
        std::string out;
        write_topic_relation_json(*same, out);
        co_return out;
    }
    std::optional<std::string> note;
    if (in.note) note = trim_to_optional(*in.note);
    try {
        co_await tx.execute(
            "INSERT INTO quote_topic_relations (topic_id, user_id, from_item_id, to_item_id, relation, note, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, NOW())",
            topic_id, user_id, in.from_item_id, in.to_item_id, relation, note);
    } catch (const db::DbError& e) {
        // Stored meanwhile: the stored relation is the answer.
        if (!e.is_duplicate_key()) throw;
    }
    // Read back by the unique key: the row this insert (or the other) made.
    // A locking read sees the latest row, not this transaction's snapshot.
    auto row = co_await tx.fetch_optional<TopicRelationRow>(kSame + " LOCK IN SHARE MODE", topic_id, in.from_item_id,
                                                            in.to_item_id, relation);
    co_await tx.commit();
    if (!row) throw internal_error("relation row missing after insert");
    std::string out;
    write_topic_relation_json(*row, out);
    co_return out;
}

Task<void> delete_quote_topic_relation(AppState& state, std::int64_t user_id, std::int64_t topic_id,
                                       std::int64_t relation_id) {
    co_await find_user_topic(state, topic_id, user_id);
    auto found = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_relations WHERE id = ? AND topic_id = ? LIMIT 1", relation_id, topic_id);
    if (!found) throw not_found("关系不存在");
    co_await state.pool.execute("DELETE FROM quote_topic_relations WHERE id = ?", relation_id);
}

}  // namespace pagelark::services
