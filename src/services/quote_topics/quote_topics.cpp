/*
 * Runs the quote-topic operations against four kinds of rows: topics, their items, the relations
 * between items, and the comments and notes that the items point to. Ownership is settled first,
 * by find_user_topic for plain reads and single writes or by lock_user_topic inside a transaction;
 * later statements may then filter by topic or row id alone. Item changes and new relations hold
 * the topic's row lock until commit, so the checks they make still stand when they write. Rows
 * reach the answer through topic_out and topic_item_out, which add counts and the author taken
 * from the note's properties.
 */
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
#include "process.hpp"
#include "services/notes/note_create.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

// Same names and order as the members of TopicRelationRow. get_quote_topic spells the list out in
// its own query, so a new column has to be added there too.
constexpr std::string_view kRelationColumns = "id, from_item_id, to_item_id, relation, note, created_at";

// Items with their highlight and book (TopicItemRow), then the condition.
std::string item_select(std::string_view where) {
    // The condition is pasted in as it stands, so it must be fixed text with ? for values, and it
    // may end in an ORDER BY. It can use the aliases i, c and n. The inner joins drop an item
    // whose comment or note row is gone; ownership and n.deleted_at are left to the caller.
    return std::string(
               "SELECT i.id, i.position, i.created_at, c.id AS comment_id, c.note_id, c.page_index, c.quote, c.body, "
               "c.prefix, c.suffix, c.start_offset, n.title AS note_title, n.properties FROM quote_topic_items i JOIN "
               "note_comments c ON c.id = i.comment_id JOIN notes n ON n.id = c.note_id WHERE ")
        .append(where);
}

// find_user_topic inside a transaction, holding the topic's row lock until
// it ends: adds, orders and relation writes of one topic run one at a time.
Task<TopicRow> lock_user_topic(db::Transaction& tx, CallerId caller, TopicId topic) {
    // FOR UPDATE makes a second transaction on the same topic wait here until the first ends. Call
    // it before reading items or positions, or what was read may be stale by the time it is used.
    auto row = co_await tx.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? AND user_id = ? FOR UPDATE",
        topic, caller);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

// Does not check the owner. Call it only for a topic that was just created for the caller or has
// already passed find_user_topic.
Task<TopicRow> find_topic(Process& state, TopicId topic) {
    auto row = co_await state.pool.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? LIMIT 1", topic);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

// The first initializer fills the TopicRow base and the other two fill the counts, in declared
// order.
TopicOut topic_out(TopicRow row, std::int64_t item_count, std::int64_t book_count) {
    return {std::move(row), item_count, book_count};
}

// Initializes by position, so the values must follow the member order of TopicItemOut. id and
// note_id stand next to each other with the same type: swapping them would still compile and give
// wrong answers.
TopicItemOut topic_item_out(TopicItemRow row, std::string author) {
    return {std::move(author),
            std::move(row.body),
            row.comment_id,
            row.created_at,
            row.id,
            row.note_id,
            std::move(row.note_title),
            row.page_index.value_or(0),
            row.position,
            std::move(row.prefix),
            std::move(row.quote).value_or(""),
            row.start_offset,
            std::move(row.suffix)};
}

}  // namespace

std::optional<std::string> trim_to_optional(std::string_view text) {
    auto t = utf8::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Trims before cutting, so leading blanks do not use up the 120 characters. A longer title is
// shortened rather than refused.
std::optional<std::string> normalize_topic_title(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    auto t = utf8::trim(*title);
    if (t.empty()) throw unprocessable("标题不能为空");
    return cut_chars(t, 120);
}

// Bad JSON, a missing member or one of the wrong shape yields an empty author instead of an error,
// so one odd note cannot make a whole topic unreadable.
std::string topic_item_author(const std::optional<std::string>& properties) {
    if (!properties) return std::string();
    boost::system::error_code ec;
    auto v = bj::parse(*properties, ec);
    if (ec || !v.is_object()) return std::string();
    const auto* ebook = v.get_object().if_contains("ebook");
    if (!ebook || !ebook->is_object()) return std::string();
    const auto* author = ebook->get_object().if_contains("author");
    if (!author || author->is_null()) return std::string();
    // An author that is not a string is shown as its JSON text: the number 7 becomes "7".
    std::string text = author->is_string() ? std::string(author->get_string()) : json::write_sorted(*author);
    return std::string(utf8::trim(text));
}

// Another user's topic gets the same answer as one that does not exist, so the reply does not
// reveal which ids are in use. It takes no lock.
Task<TopicRow> find_user_topic(Process& state, CallerId caller, TopicId topic) {
    auto row = co_await state.pool.fetch_optional<TopicRow>(
        "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? AND user_id = ? LIMIT 1",
        topic, caller);
    if (!row) throw not_found("主题不存在");
    co_return std::move(*row);
}

// ---------------------------------------------------------------- topics

Task<std::vector<TopicOut>> list_quote_topics(Process& state, CallerId caller) {
    // The left joins keep a topic without items, which counts 0 and 0 because COUNT skips NULL.
    // Three highlights from two books count as 3 and 2.
    co_return co_await state.pool.fetch_all<TopicOut>(
        "SELECT t.id, t.title, t.description, t.created_at, t.updated_at, COUNT(DISTINCT i.id) AS item_count, "
        "COUNT(DISTINCT c.note_id) AS book_count FROM quote_topics t LEFT JOIN quote_topic_items i ON i.topic_id = t.id LEFT JOIN note_comments c "
        "ON c.id = i.comment_id WHERE t.user_id = ? GROUP BY t.id ORDER BY t.updated_at DESC",
        caller);
}

Task<TopicOut> create_quote_topic(Process& state, CallerId caller, TopicCreateIn in) {
    // in.title is a plain string, so the result is never none here: a blank one has thrown, and
    // *title below has a value.
    auto title = normalize_topic_title(in.title);
    std::optional<std::string> description;
    if (in.description) description = trim_to_optional(*in.description);
    auto r = co_await state.pool.execute(
        "INSERT INTO quote_topics (user_id, title, description, created_at, updated_at) VALUES (?, ?, ?, NOW(), NOW())",
        caller, *title, description);
    // Read back because the database sets the times with NOW(). A new topic has no items, hence
    // the two zeros.
    co_return topic_out(co_await find_topic(state, TopicId{static_cast<std::int64_t>(r.last_insert_id)}), 0, 0);
}

Task<TopicDetail> get_quote_topic(Process& state, CallerId caller, TopicId topic) {
    // Must come first: the two queries below filter by topic id only and would answer for anyone's
    // topic.
    auto stored = co_await find_user_topic(state, caller, topic);
    // Items of deleted notes stay stored but are left out. The id settles the order of items that
    // share a position.
    auto items = co_await state.pool.fetch_all<TopicItemRow>(
        item_select("i.topic_id = ? AND n.deleted_at IS NULL ORDER BY i.position ASC, i.id ASC"), topic);
    TopicDetail out;
    out.relations = co_await state.pool.fetch_all<TopicRelationRow>(
        "SELECT id, from_item_id, to_item_id, relation, note, created_at FROM quote_topic_relations WHERE topic_id = ? "
        "ORDER BY id ASC",
        topic);
    // Items of one book share its author: its properties are read once.
    std::unordered_map<std::int64_t, std::string> authors;
    out.items.reserve(items.size());
    for (auto& i : items) {
        auto [author, fresh] = authors.try_emplace(i.note_id);
        // The properties must be read before the item is moved from on the next line. The author
        // is copied out of the map, since later items of the same book need it again.
        if (fresh) author->second = topic_item_author(i.properties);
        out.items.push_back(topic_item_out(std::move(i), author->second));
    }
    // authors has one entry for each distinct note, so its size is also the number of books among
    // the items shown.
    out.topic = topic_out(std::move(stored), static_cast<std::int64_t>(items.size()),
                          static_cast<std::int64_t>(authors.size()));
    co_return out;
}

Task<TopicOut> update_quote_topic(Process& state, CallerId caller, TopicId topic, TopicUpdateIn in) {
    auto title = normalize_topic_title(in.title);
    std::optional<std::string> description;
    // A blank description becomes none and is then treated like an absent one: the stored text
    // stays.
    if (in.description) description = trim_to_optional(*in.description);
    auto stored = co_await find_user_topic(state, caller, topic);
    // Values equal to the stored ones are dropped. If nothing is left, no UPDATE runs and
    // updated_at stays, so the topic keeps its place in the list, which is sorted by that time.
    if (title && *title == stored.title) title.reset();
    if (description && stored.description && *description == *stored.description) description.reset();
    if (title && description) {
        co_await state.pool.execute(
            "UPDATE quote_topics SET title = ?, description = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
            *title, *description, topic, caller);
    } else if (title) {
        co_await state.pool.execute(
            "UPDATE quote_topics SET title = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", *title, topic,
            caller);
    } else if (description) {
        co_await state.pool.execute(
            "UPDATE quote_topics SET description = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", *description,
            topic, caller);
    }
    // Reads the topic again so that the answer carries the new updated_at. The owner was checked
    // above.
    auto row = co_await find_topic(state, topic);
    // An aggregate without GROUP BY gives exactly one row even for a topic with no items, so
    // fetch_one always has a row to return.
    auto counts = co_await state.pool.fetch_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(DISTINCT i.id), COUNT(DISTINCT c.note_id) FROM quote_topic_items i LEFT JOIN note_comments c ON "
        "c.id = i.comment_id WHERE i.topic_id = ?",
        topic);
    co_return topic_out(std::move(row), std::get<0>(counts), std::get<1>(counts));
}

Task<void> delete_quote_topic(Process& state, CallerId caller, TopicId topic) {
    auto tx = co_await state.pool.begin();
    // Checks the owner and also holds off a concurrent add, which could otherwise store an item
    // between the deletes below.
    co_await lock_user_topic(tx, caller, topic);
    // Items and relations go with their topic: nothing else reaches them.
    co_await tx.execute("DELETE FROM quote_topic_relations WHERE topic_id = ?", topic);
    co_await tx.execute("DELETE FROM quote_topic_items WHERE topic_id = ?", topic);
    co_await tx.execute("DELETE FROM quote_topics WHERE id = ?", topic);
    co_await tx.commit();
}

Task<std::vector<std::int64_t>> find_topics_by_comment(Process& state, CallerId caller, CommentId comment) {
    // Joins the topics to limit the result to the caller's own. There is no ORDER BY, so the order
    // is not fixed, and a comment in no topic gives an empty list.
    co_return co_await state.pool.fetch_all<std::int64_t>(
        "SELECT i.topic_id FROM quote_topic_items i JOIN quote_topics t ON t.id = i.topic_id WHERE t.user_id = ? AND "
        "i.comment_id = ?",
        caller, comment);
}

// ---------------------------------------------------------------- items

Task<TopicItemOut> add_quote_topic_item(Process& state, CallerId caller, TopicId topic, ItemAddIn in) {
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, caller, topic);
    // Accepts only the caller's own top-level comment with a quote that is not blank. Failing any
    // of these conditions gives the same refusal.
    auto note_id = co_await tx.fetch_optional<std::int64_t>(
        "SELECT note_id FROM note_comments WHERE id = ? AND user_id = ? AND parent_id IS NULL AND quote IS NOT NULL AND "
        "CHAR_LENGTH(TRIM(quote)) > 0 LIMIT 1",
        in.comment_id, caller);
    if (!note_id) throw not_found("划线不存在或不是可加入的金句");
    // Two levels of optional: the outer is none when the note row is missing, the inner when
    // deleted_at is NULL. Only a row with a NULL time passes the check below.
    auto deleted_at = co_await tx.fetch_optional<db::OptTime>("SELECT deleted_at FROM notes WHERE id = ? LIMIT 1", *note_id);
    if (!deleted_at || *deleted_at) throw not_found("原书已删除，无法加入主题");
    auto dup = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_items WHERE topic_id = ? AND comment_id = ? LIMIT 1", topic, in.comment_id);
    if (dup) throw conflict("这条摘录已在主题里");
    // COALESCE turns the NULL of an empty topic into 0, so its first item gets position 1. After a
    // reorder to 0, 1, 2 the next item gets 3.
    auto max_position = co_await tx.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(MAX(position), 0) AS SIGNED) FROM quote_topic_items WHERE topic_id = ?", topic);
    // Capped so that the narrowing cannot overflow. At the cap a new item shares the last position
    // and its higher id still sorts it to the end.
    auto position = static_cast<std::int32_t>(std::min<std::int64_t>(max_position + 1, INT32_MAX));
    db::ExecResult inserted;
    try {
        inserted = co_await tx.execute(
            "INSERT INTO quote_topic_items (topic_id, user_id, comment_id, position, created_at) VALUES (?, ?, ?, ?, "
            "NOW())",
            topic, caller, in.comment_id, position);
    } catch (const db::DbError& e) {
        // A duplicate reported by the database gets the same refusal as the check above; other
        // database errors pass on unchanged.
        if (e.is_duplicate_key()) throw conflict("这条摘录已在主题里");
        throw;
    }
    // Read inside the transaction, which sees its own insert before commit. This brings the stored
    // time and the joined book data for the answer.
    auto item = co_await tx.fetch_one<TopicItemRow>(item_select("i.id = ?"),
                                                    static_cast<std::int64_t>(inserted.last_insert_id));
    co_await tx.commit();
    // Taken in a statement of its own: within one call the item could be moved from before its
    // properties were read.
    auto author = topic_item_author(item.properties);
    co_return topic_item_out(std::move(item), std::move(author));
}

Task<void> reorder_quote_topic_items(Process& state, CallerId caller, TopicId topic, ItemsOrderIn in) {
    // Counts the ids as received and refuses before a transaction or lock is taken.
    if (in.item_ids.size() > 200) throw unprocessable("item_ids 不能超过 200 项");
    // One transaction: a failed update leaves the earlier order whole.
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, caller, topic);
    auto items = co_await tx.fetch_all<std::tuple<std::int64_t, std::int32_t>>(
        "SELECT id, position FROM quote_topic_items WHERE topic_id = ? ORDER BY id ASC", topic);
    std::unordered_map<std::int64_t, std::int32_t> listed;
    // Listed items take their index in the request as position, from 0. An id that is not in this
    // topic is never written, because the update loop below walks the stored items only.
    for (std::size_t i = 0; i < in.item_ids.size(); ++i) listed[in.item_ids[i]] = static_cast<std::int32_t>(i);
    // Unlisted items follow the listed ones. With items 5, 6, 7, 8 at positions 1 to 4 and a
    // request of [7, 5], item 7 gets 0 and 5 gets 1; k is 2, so 6 gets 2 and 8 gets 3.
    auto k = static_cast<std::int32_t>(listed.size());
    std::vector<std::tuple<std::int32_t, std::int64_t>> unlisted;  // (position, id)
    for (const auto& [id, position] : items)
        if (!listed.contains(id)) unlisted.emplace_back(position, id);
    // Tuples compare by position and then id, the order in which get_quote_topic shows items, so
    // unlisted items keep their order among themselves.
    std::sort(unlisted.begin(), unlisted.end());
    std::unordered_map<std::int64_t, std::int32_t> rank;
    for (std::size_t r = 0; r < unlisted.size(); ++r) rank[std::get<1>(unlisted[r])] = static_cast<std::int32_t>(r);
    for (const auto& [id, position] : items) {
        auto it = listed.find(id);
        // rank has an entry for every stored item that is not listed, so the lookup never inserts
        // a default 0.
        std::int32_t wanted = it != listed.end() ? it->second : k + rank[id];
        // Items already in place cost no write.
        if (wanted != position)
            co_await tx.execute("UPDATE quote_topic_items SET position = ? WHERE id = ?", wanted, id);
    }
    co_await tx.commit();
}

Task<void> delete_quote_topic_item(Process& state, CallerId caller, TopicId topic, TopicItemId item) {
    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, caller, topic);
    // Ties the item to the locked topic. The final DELETE goes by item id alone and relies on this
    // check.
    auto found = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_items WHERE id = ? AND topic_id = ? LIMIT 1", item, topic);
    if (!found) throw not_found("摘录项不存在");
    // Relations naming the item would otherwise be shown for ever.
    co_await tx.execute("DELETE FROM quote_topic_relations WHERE topic_id = ? AND (from_item_id = ? OR to_item_id = ?)",
                        topic, item, item);
    co_await tx.execute("DELETE FROM quote_topic_items WHERE id = ?", item);
    // The remaining items keep their positions. A gap does no harm, as positions are only compared
    // for order.
    co_await tx.commit();
}

// ---------------------------------------------------------------- relations

Task<TopicRelationRow> create_quote_topic_relation(Process& state, CallerId caller, TopicId topic,
                                                   RelationCreateIn in) {
    // Trimmed first, then compared exactly, so " support " passes and "Support" does not. These
    // input checks run before the transaction, so a bad request takes no lock.
    std::string relation(utf8::trim(in.relation));
    if (relation != "support" && relation != "oppose" && relation != "supplement")
        throw unprocessable("relation 只能是 support / oppose / supplement");
    // Counts characters rather than bytes, and before trimming, so surrounding blanks count
    // towards the 200.
    if (in.note && utf8::char_count(*in.note) > 200) throw unprocessable("note 不能超过 200 字符");
    if (in.from_item_id == in.to_item_id) throw unprocessable("不能与自己建立关系");

    auto tx = co_await state.pool.begin();
    co_await lock_user_topic(tx, caller, topic);
    auto ends = co_await tx.fetch_all<std::int64_t>(
        "SELECT id FROM quote_topic_items WHERE topic_id = ? AND id IN (?, ?)", topic, in.from_item_id, in.to_item_id);
    std::unordered_set<std::int64_t> end_set(ends.begin(), ends.end());
    // The two ids are known to differ, so two rows mean that both ends exist in this topic. One
    // missing or belonging to another topic leaves fewer.
    if (end_set.size() != 2) throw not_found("关系两端必须都是本主题内的摘录");
    // Built once and used twice: as a plain read here, and with a locking clause after the insert.
    // Direction is part of the match, so a relation from 3 to 4 is not the same as one from 4 to
    // 3.
    static const std::string kSame = std::string("SELECT ") + std::string(kRelationColumns) +
                                     " FROM quote_topic_relations WHERE topic_id = ? AND from_item_id = ? AND "
                                     "to_item_id = ? AND relation = ? LIMIT 1";
    auto same = co_await tx.fetch_optional<TopicRelationRow>(kSame, topic, in.from_item_id, in.to_item_id, relation);
    // Repeating a request returns the stored relation with its stored note; the note sent this
    // time is not applied. The commit has nothing to write and releases the topic lock.
    if (same) {
        co_await tx.commit();
        co_return std::move(*same);
    }
    std::optional<std::string> note;
    if (in.note) note = trim_to_optional(*in.note);
    try {
        co_await tx.execute(
            "INSERT INTO quote_topic_relations (topic_id, user_id, from_item_id, to_item_id, relation, note, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, NOW())",
            topic, caller, in.from_item_id, in.to_item_id, relation, note);
    } catch (const db::DbError& e) {
        // Stored meanwhile: the stored relation is the answer.
        if (!e.is_duplicate_key()) throw;
    }
    // Read back by the unique key: the row this insert (or the other) made.
    // A locking read sees the latest row, not this transaction's snapshot.
    auto row = co_await tx.fetch_optional<TopicRelationRow>(kSame + " LOCK IN SHARE MODE", topic, in.from_item_id,
                                                            in.to_item_id, relation);
    co_await tx.commit();
    if (!row) throw internal_error("relation row missing after insert");
    co_return std::move(*row);
}

Task<void> delete_quote_topic_relation(Process& state, CallerId caller, TopicId topic, TopicRelationId relation) {
    // Called for its refusal alone; the row it returns is not needed.
    co_await find_user_topic(state, caller, topic);
    // A relation id from another topic is not found, even if that topic also belongs to the
    // caller. The DELETE below depends on this, as it names only the relation.
    auto found = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM quote_topic_relations WHERE id = ? AND topic_id = ? LIMIT 1", relation, topic);
    if (!found) throw not_found("关系不存在");
    co_await state.pool.execute("DELETE FROM quote_topic_relations WHERE id = ?", relation);
}

}  // namespace pagelark::services
