#include "services/sync/user_data.hpp"

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "http/paged_answer.hpp"
#include "process.hpp"
#include "services/sync/sync_json.hpp"
#include "services/sync/user_data_merge.hpp"

namespace pagelark::services::sync {
namespace {

using boost::json::object;
using boost::json::value;

struct UserDataRow {
    std::string key;
    std::optional<std::string> data;  // NULL reads as not JSON
    db::OptTime updated_at;
};
PAGELARK_RECORD(UserDataRow, key, data, updated_at)

struct UserDataItemOut {
    value data;
    db::OptTime updated_at;
};
PAGELARK_RECORD(UserDataItemOut, data, updated_at)

value stored_document(const std::optional<std::string>& data) {
    if (data)
        if (auto v = parse_json_text(*data)) return std::move(*v);
    return object();
}

enum class Outcome { Written, Skipped, MergedTooLarge, Missing };

// Writes one key inside a transaction that holds its row; Missing when there
// is no row yet (the caller inserts it outside any lock).
Task<Outcome> write_existing(Process& state, CallerId caller, const std::string& key, const value& pushed,
                             const std::string& pushed_text, const std::optional<WallTime>& item_time) {
    auto tx = co_await state.pool.begin();
    auto row = co_await tx.fetch_optional<UserDataRow>(
        "SELECT user_id, `key`, data, updated_at FROM user_data WHERE user_id = ? AND `key` = ? LIMIT 1 FOR UPDATE",
        caller, key);
    if (!row) {
        co_await tx.rollback();
        co_return Outcome::Missing;
    }
    std::string text;
    std::optional<WallTime> time;
    if (key == "vocab" || key == "calendar") {
        value stored = stored_document(row->data);
        value merged = key == "vocab" ? merge_word_list_data(stored, pushed) : merge_calendar_events_data(stored, pushed);
        text = json::write_sorted(merged);
        if (text.size() > kUserDataMaxBytes) co_return Outcome::MergedTooLarge;
        time = later_of(item_time, row->updated_at);
    } else {
        if (item_time && row->updated_at && *row->updated_at >= *item_time) co_return Outcome::Skipped;
        text = pushed_text;
        time = item_time ? item_time : row->updated_at;
    }
    co_await tx.execute("UPDATE user_data SET data = ?, updated_at = ? WHERE user_id = ? AND `key` = ?", text, time,
                        caller, key);
    co_await tx.commit();
    co_return Outcome::Written;
}

// Inserts the first row of a key; false when another writer made it first.
Task<bool> insert_row(Process& state, CallerId caller, const std::string& key, const std::string& text,
                      WallTime time) {
    bool duplicate = false;
    try {
        co_await state.pool.execute("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, ?, ?, ?)",
                                    caller, key, text, time);
    } catch (const db::DbError& e) {
        if (!e.is_duplicate_key()) throw;
        duplicate = true;
    }
    co_return !duplicate;
}

// Documents read by one statement: a page holds at most this many (each at
// most kUserDataMaxBytes as pushes write them) and one value tree at a time.
constexpr std::int64_t kDataPage = 4;

class UserDataPull final : public http::PagedAnswer {
public:
    UserDataPull(std::shared_ptr<Process> state, CallerId caller)
        : http::PagedAnswer(state->runtime, caller, "{\"items\":{"), state_(std::move(state)), caller_(caller) {}

    // The first page, read before the answer starts, so that a failure
    // there is still answered with its status.
    Task<void> start() { first_ = co_await read_rows(); }

private:
    struct DataPage final : http::PagedAnswer::Page {
        std::vector<UserDataRow> rows;
    };

    // `key` is utf8mb4_bin: for the keys pushes accept (no byte below the
    // space) its order is the order of their bytes, the answer's key order.
    Task<std::unique_ptr<Page>> read_rows() {
        if (done_) co_return nullptr;
        std::string sql = "SELECT `key`, data, updated_at FROM user_data WHERE user_id = ?";
        db::Params params{db::Param(caller_)};
        if (after_) {
            sql += " AND `key` > ?";
            params.emplace_back(*after_);
        }
        sql += " ORDER BY `key` LIMIT ?";
        params.emplace_back(kDataPage);
        auto page = std::make_unique<DataPage>();
        page->rows = co_await state_->pool.fetch_all<UserDataRow>(sql, std::move(params));
        done_ = static_cast<std::int64_t>(page->rows.size()) < kDataPage;
        if (page->rows.empty()) co_return nullptr;
        after_ = page->rows.back().key;
        co_return page;
    }

    Task<std::unique_ptr<Page>> read() override {
        if (first_) co_return std::move(first_);
        co_return co_await read_rows();
    }

    void write(Page& page, std::string& out) override {
        for (auto& r : static_cast<DataPage&>(page).rows) {
            if (written_++) out += ',';
            json::write_string(r.key, out);
            out += ':';
            write_record<record_style::sorted>(UserDataItemOut{stored_document(r.data), r.updated_at}, out);
            r.data.reset();  // one document's text and tree at a time
        }
    }

    void tail(std::string& out) override {
        out += "},\"server_time\":";
        json::write_string(format_datetime(now_cst_secs(state_->clock)), out);
        out += '}';
    }

    const std::shared_ptr<Process> state_;  // held for as long as the answer is sent
    const CallerId caller_;
    std::optional<std::string> after_;  // the last key read
    std::unique_ptr<Page> first_;       // read by start() and not yet taken
    bool done_ = false;                 // the last documents were read
    std::size_t written_ = 0;           // of write() alone
};

}  // namespace

bool valid_user_data_key(std::string_view key) noexcept {
    if (key.empty() || key.size() > 64) return false;
    if (key[0] < 'a' || key[0] > 'z') return false;
    for (char c : key.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Task<http::Response> pull_user_data(std::shared_ptr<Process> state, CallerId caller) {
    auto body = std::make_shared<UserDataPull>(std::move(state), caller);
    co_await body->start();
    co_return http::paged_json_answer(std::move(body));
}

Task<UserDataPushed> push_user_data(Process& state, CallerId caller, const SyncDataPushIn& in) {
    WallTime now = now_cst(state.clock);
    object errors;
    for (const auto& [key, item] : in.items) {
        if (!valid_user_data_key(key)) {
            errors[key] = "非法键名";
            continue;
        }
        if (!item.data.is_obj()) {
            errors[key] = "data 必须是 JSON 对象";
            continue;
        }
        value pushed = to_json(item.data);
        std::string text = json::write_sorted(pushed);
        if (text.size() > kUserDataMaxBytes) {
            errors[key] = "单键数据超过 2MB 上限";
            continue;
        }
        std::optional<WallTime> item_time;
        if (item.updated_at) item_time = parse_datetime_loose(*item.updated_at);
        // A device clock running ahead would win (or be skipped) for good.
        if (item_time && *item_time > now) item_time = now;

        // Per key: the row read and written under its lock; a first row
        // made by a concurrent writer is merged into on the next round.
        Outcome outcome = Outcome::Missing;
        for (int round = 0; round < 3 && outcome == Outcome::Missing; ++round) {
            outcome = co_await write_existing(state, caller, key, pushed, text, item_time);
            if (outcome != Outcome::Missing) break;
            if (co_await insert_row(state, caller, key, text, item_time.value_or(now))) outcome = Outcome::Written;
        }
        if (outcome == Outcome::MergedTooLarge) errors[key] = "合并后数据超过 2MB 上限";
        if (outcome == Outcome::Missing) throw std::runtime_error("user_data row of key " + key + " neither found nor inserted");
    }
    co_return UserDataPushed{std::move(errors), true, now_cst_secs(state.clock)};
}

Task<void> wipe_user_data(Process& state, CallerId caller) {
    co_await state.pool.execute("DELETE FROM user_data WHERE user_id = ?", caller);
}

}  // namespace pagelark::services::sync
