/*
 * Keeps each user's vault in the database: one meta row with the key derivation settings and a
 * verifier, and up to 500 items of iv and data. The values are checked for form and length and
 * stored as sent; nothing here decrypts them. Calls that write pass the rate limiter first, then
 * check their input, then touch the tables. Creating, resetting and re-keying lock the user's
 * account row inside a transaction, so they run one after another for a user. Answers are read
 * back after the write, because the database sets the times.
 */
#include "services/vault/vault.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::services {
namespace {

// Ends in a space so that callers can append their WHERE clause directly.
constexpr std::string_view kItemColumns = "SELECT id, iv, data, created_at, updated_at FROM vault_items ";
// The id settles the order of rows with the same updated_at, which is common after a re-key
// rewrites many at once.
constexpr std::string_view kListSql =
    "SELECT id, iv, data, created_at, updated_at FROM vault_items WHERE user_id = ? ORDER BY updated_at DESC, id DESC";
constexpr std::string_view kMetaSql =
    "SELECT user_id, kdf_salt, kdf_iters, verifier_iv, verifier_data, created_at, updated_at FROM vault_meta "
    "WHERE user_id = ? LIMIT 1";
constexpr std::string_view kInsertItemSql =
    "INSERT INTO vault_items (user_id, iv, data, created_at, updated_at) VALUES (?, ?, ?, NOW(), NOW())";
constexpr std::string_view kInsertMetaSql =
    "INSERT INTO vault_meta (user_id, kdf_salt, kdf_iters, verifier_iv, verifier_data, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, NOW(), NOW())";
constexpr std::string_view kMissingItem = "密码箱条目不存在";
constexpr std::string_view kAlreadySetUp = "密码箱已初始化";

struct VaultItemRow {
    std::int64_t id = 0;
    std::string iv;
    std::string data;
    db::OptTime created_at;
    db::OptTime updated_at;
};
PAGELARK_RECORD(VaultItemRow, id, iv, data, created_at, updated_at)

struct VaultMetaRow {
    std::int64_t user_id = 0;
    std::string kdf_salt;
    std::int64_t kdf_iters = 0;
    std::string verifier_iv;
    std::string verifier_data;
    db::OptTime created_at;
    db::OptTime updated_at;
};
PAGELARK_RECORD(VaultMetaRow, user_id, kdf_salt, kdf_iters, verifier_iv, verifier_data, created_at, updated_at)

VaultItemOut item_out(const VaultItemRow& row) {
    // The values go by position, in the order of the answer type and not of the row. data and iv
    // are both strings, so swapping them would still compile.
    return {row.created_at, row.data, row.id, row.iv, row.updated_at};
}

std::vector<VaultItemOut> items_out(const std::vector<VaultItemRow>& rows) {
    std::vector<VaultItemOut> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(item_out(r));
    return out;
}

VaultMetaOut meta_out(const VaultMetaRow& row) {
    // By position again: the iterations come before the salt, and the nested verifier takes data
    // before iv.
    return {row.created_at, row.kdf_iters, row.kdf_salt, row.updated_at, {row.verifier_data, row.verifier_iv}};
}

// `max` is inclusive and an empty string fails. An odd number of digits passes.
bool hex_of_length(std::string_view s, std::size_t max) {
    return !s.empty() && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// One limiter key per action and user, such as "vault_setup:u:7". Creating, updating and deleting
// items use the same prefix and so draw on the same allowance.
std::string user_key(std::string_view prefix, CallerId caller) {
    return std::string(prefix) + std::to_string(caller.value);
}

Task<std::optional<VaultMetaRow>> fetch_vault_meta(db::Executor& ex, CallerId caller) {
    co_return co_await ex.fetch_optional<VaultMetaRow>(kMetaSql, caller);
}

// The user is part of the condition, so another user's item gives the same "not found" as one that
// does not exist.
Task<VaultItemRow> fetch_vault_item(db::Executor& ex, CallerId caller, VaultItemId item) {
    auto row = co_await ex.fetch_optional<VaultItemRow>(
        std::string(kItemColumns) + "WHERE id = ? AND user_id = ? LIMIT 1", item, caller);
    if (!row) throw not_found(kMissingItem);
    co_return std::move(*row);
}

// Serialises a user's vault writers that count or replace items: the item
// cap, re-key and reset queue on the account row.
Task<void> lock_user(db::Transaction& tx, CallerId caller) {
    // The value read is dropped; only the row lock matters, and it lasts until the transaction
    // ends.
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
}

}  // namespace

void validate_vault_item(std::string_view iv, std::string_view data) {
    if (!hex_of_length(iv, 32)) throw unprocessable("iv 必须是 1~32 位十六进制");
    // Counts characters, not bytes, so text outside ASCII may take up more than 32768 bytes.
    std::size_t n = utf8::char_count(data);
    if (n < 1 || n > 32768) throw unprocessable("data 长度需在 1~32768 之间");
}

void validate_vault_meta(const VaultMetaIn& m) {
    if (!hex_of_length(m.kdf_salt, 64)) throw unprocessable("kdf_salt 必须是 1~64 位十六进制");
    // Both bounds are allowed: 50000 and 2000000 pass, 49999 does not.
    if (m.kdf_iters < 50000 || m.kdf_iters > 2000000) throw unprocessable("kdf_iters 超出允许范围");
    if (!hex_of_length(m.verifier_iv, 32)) throw unprocessable("verifier_iv 必须是 1~32 位十六进制");
    // Unlike an item's data, this length is measured in bytes.
    if (m.verifier_data.empty() || m.verifier_data.size() > 2048)
        throw unprocessable("verifier_data 长度需在 1~2048 之间");
}

// No value means that the user has not set up a vault, which is not an error.
Task<std::optional<VaultMetaOut>> vault_meta(Process& state, CallerId caller) {
    auto meta = co_await fetch_vault_meta(state.pool, caller);
    if (!meta) co_return std::nullopt;
    co_return meta_out(*meta);
}

Task<VaultMetaAnswer> setup_vault(Process& state, CallerId caller, const VaultMetaIn& m) {
    // Runs ahead of the checks, so malformed requests go through the limiter too.
    state.rate_limiter->check(user_key("vault_setup:u:", caller), 5, 3600);
    validate_vault_meta(m);
    auto existing = co_await fetch_vault_meta(state.pool, caller);
    if (existing) throw conflict(kAlreadySetUp);
    // The unique key on user_id settles two set-ups that both passed the test.
    bool duplicate = false;
    try {
        co_await state.pool.execute(kInsertMetaSql, caller, m.kdf_salt, m.kdf_iters, m.verifier_iv, m.verifier_data);
    } catch (const db::DbError& e) {
        // Only a duplicate key means that the vault already exists; other database errors go on to
        // the caller unchanged.
        if (!e.is_duplicate_key()) throw;
        duplicate = true;
    }
    if (duplicate) throw conflict(kAlreadySetUp);
    auto meta = co_await fetch_vault_meta(state.pool, caller);
    if (!meta) throw internal_error("vault_meta 写入失败");
    co_return VaultMetaAnswer{meta_out(*meta)};
}

Task<void> reset_vault(Process& state, CallerId caller, VaultResetIn in) {
    const std::string& confirm = in.confirm;
    state.rate_limiter->check(user_key("vault_reset:u:", caller), 3, 600);
    std::size_t n = utf8::char_count(confirm);
    if (n < 1 || n > 16) throw unprocessable("confirm 长度需在 1~16 之间");
    // The match is exact, so "reset" or "RESET " is refused. The length test above only gives a
    // more precise text.
    if (confirm != "RESET") throw unprocessable("confirm 必须为 RESET");
    auto tx = co_await state.pool.begin();
    // Account row first, then the meta row, then the items: rekey_vault locks in the same order,
    // so the two cannot each hold a row the other waits for.
    co_await lock_user(tx, caller);
    co_await tx.fetch_optional<std::int64_t>("SELECT user_id FROM vault_meta WHERE user_id = ? FOR UPDATE", caller);
    // Items and meta go in one transaction, so no items stay behind without the meta row they
    // belong to. A user without a vault passes through with nothing deleted.
    co_await tx.execute("DELETE FROM vault_items WHERE user_id = ?", caller);
    co_await tx.execute("DELETE FROM vault_meta WHERE user_id = ?", caller);
    co_await tx.commit();
}

Task<VaultItemsAnswer> list_vault_items(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<VaultItemRow>(kListSql, caller);
    co_return VaultItemsAnswer{items_out(rows)};
}

Task<VaultItemAnswer> create_vault_item(Process& state, CallerId caller, VaultItemIn in) {
    const auto& [iv, data] = in;
    state.rate_limiter->check(user_key("vault_item:u:", caller), 60, 60);
    validate_vault_item(iv, data);
    // Count and insert as one step, so concurrent creates cannot pass 500.
    auto tx = co_await state.pool.begin();
    co_await lock_user(tx, caller);
    auto count = co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM vault_items WHERE user_id = ?", caller);
    // The count is taken before the insert: at 499 the new item becomes the 500th, at 500 it is
    // refused.
    if (count >= 500) throw conflict("密码箱条目已达上限 500");
    auto res = co_await tx.execute(kInsertItemSql, caller, iv, data);
    co_await tx.commit();
    // Read after the commit by the id the insert returned. No user condition is needed, since the
    // row was just written for this caller.
    auto row = co_await state.pool.fetch_optional<VaultItemRow>(std::string(kItemColumns) + "WHERE id = ? LIMIT 1",
                                                                    static_cast<std::int64_t>(res.last_insert_id));
    if (!row) throw db::DbError("vault item not found after insert");
    co_return VaultItemAnswer{item_out(*row)};
}

Task<VaultItemAnswer> update_vault_item(Process& state, CallerId caller, VaultItemId path_item, VaultItemIn in) {
    const auto& [iv, data] = in;
    state.rate_limiter->check(user_key("vault_item:u:", caller), 60, 60);
    validate_vault_item(iv, data);
    // The row itself is not used. The call is there to throw when the item is missing, because the
    // UPDATE's result is not looked at and a miss would go unnoticed.
    co_await fetch_vault_item(state.pool, caller, path_item);
    co_await state.pool.execute("UPDATE vault_items SET iv = ?, data = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                iv, data, path_item, caller);
    // Fetches the new updated_at, and reports "not found" if the item was deleted in the meantime.
    auto row = co_await fetch_vault_item(state.pool, caller, path_item);
    co_return VaultItemAnswer{item_out(row)};
}

Task<void> delete_vault_item(Process& state, CallerId caller, VaultItemId item) {
    state.rate_limiter->check(user_key("vault_item:u:", caller), 60, 60);
    // Deleting the same item a second time therefore gives "not found" rather than a silent
    // success.
    co_await fetch_vault_item(state.pool, caller, item);
    co_await state.pool.execute("DELETE FROM vault_items WHERE id = ? AND user_id = ?", item, caller);
}

// Replaces the meta row and the whole set of items in one transaction. Items with an id are
// overwritten, those without one are inserted, and stored items that are not named are deleted.
// With 1, 2 and 3 stored and 1, 3 and a new item sent, 2 goes, 1 and 3 are rewritten and one row
// is added.
Task<VaultRekeyAnswer> rekey_vault(Process& state, CallerId caller, VaultRekeyIn in) {
    const VaultMetaIn& m = in;
    const std::vector<VaultRekeyItem>& items = in.items;
    state.rate_limiter->check(user_key("vault_rekey:u:", caller), 60, 60);
    validate_vault_meta(m);
    // The items sent become the complete vault, so their number alone decides the cap and no count
    // query is needed.
    if (items.size() > 500) throw conflict("密码箱条目超过上限 500");
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> given;
    for (const auto& it : items) {
        validate_vault_item(it.iv, it.data);
        if (!it.id) continue;
        // A repeated id would write two items to one row, and the first of them would be lost.
        if (!given.insert(*it.id).second) throw conflict("条目 id 重复");
        ids.push_back(*it.id);
    }

    auto tx = co_await state.pool.begin();
    co_await lock_user(tx, caller);
    auto locked = co_await tx.fetch_optional<std::int64_t>(
        "SELECT user_id FROM vault_meta WHERE user_id = ? FOR UPDATE", caller);
    // Updating in place keeps the row's created_at. Without a meta row one is inserted, so a
    // re-key also works for a user who never set up a vault.
    if (locked)
        co_await tx.execute(
            "UPDATE vault_meta SET kdf_salt = ?, kdf_iters = ?, verifier_iv = ?, verifier_data = ?, updated_at = NOW() "
            "WHERE user_id = ?",
            m.kdf_salt, m.kdf_iters, m.verifier_iv, m.verifier_data, caller);
    else
        co_await tx.execute(kInsertMetaSql, caller, m.kdf_salt, m.kdf_iters, m.verifier_iv, m.verifier_data);
    // Locked, so an item delete cannot land between this check and the writes.
    auto stored_rows =
        co_await tx.fetch_all<std::int64_t>("SELECT id FROM vault_items WHERE user_id = ? FOR UPDATE", caller);
    std::unordered_set<std::int64_t> stored(stored_rows.begin(), stored_rows.end());
    // An id that is not the user's own stops the call before any item is written, and the meta
    // change above is never committed.
    for (auto id : ids)
        if (!stored.count(id)) throw not_found(kMissingItem);
    if (!stored.empty()) {
        // An empty list would produce "NOT IN ()", which is not valid SQL, so the case without ids
        // has its own statement.
        if (ids.empty()) {
            co_await tx.execute("DELETE FROM vault_items WHERE user_id = ?", caller);
        } else {
            std::string sql = "DELETE FROM vault_items WHERE user_id = ? AND id NOT IN (";
            db::Params params;
            // The parameters follow the order of the question marks: the user first, then the ids.
            // Three ids make four parameters.
            params.emplace_back(caller);
            sql += db::placeholders(ids.size());
            for (const auto& v : ids) params.emplace_back(v);
            sql += ")";
            co_await tx.execute(sql, std::move(params));
        }
    }
    // Must come after the delete: freshly inserted rows have ids that are not in the NOT IN list
    // and would be removed by it.
    for (const auto& it : items) {
        if (it.id)
            co_await tx.execute("UPDATE vault_items SET iv = ?, data = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                it.iv, it.data, *it.id, caller);
        else
            co_await tx.execute(kInsertItemSql, caller, it.iv, it.data);
    }
    // Meta and items take effect together; a failure at any earlier step leaves the former vault
    // as it was.
    co_await tx.commit();

    // Read outside the transaction and its locks, so the answer can already include a change made
    // just after the commit.
    auto meta = co_await fetch_vault_meta(state.pool, caller);
    if (!meta) throw internal_error("vault_meta 丢失");
    auto rows = co_await state.pool.fetch_all<VaultItemRow>(kListSql, caller);
    co_return VaultRekeyAnswer{items_out(rows), meta_out(*meta)};
}

}  // namespace pagelark::services
