#include "services/settings/settings.hpp"

#include "core/time.hpp"
#include "db/models.hpp"
#include "db/row.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/settings/settings_sanitizer.hpp"
#include "services/settings/skin_sanitizer.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kMaxStoredBytes = 65'000;

// A stored text that is missing, not JSON or not an object reads as {}.
PyValue stored_object(const std::optional<std::string>& text) {
    if (text)
        if (auto v = parse_json_value(*text); v && v->is_obj()) return std::move(*v);
    return PyValue::object();
}

PyValue time_value(const db::OptTime& t) { return t ? PyValue(format_datetime(*t)) : PyValue(); }

PyValue answered(PyValue doc, const db::OptTime& updated_at) {
    *doc.find("updated_at") = time_value(updated_at);
    return doc;
}

}  // namespace

std::string stored_settings_text(const PyValue& document) {
    PyValue stored = PyValue::object();
    for (const auto& [key, value] : document.as_obj())
        if (key != "updated_at" && !value.is_null()) stored.append(key, value);
    std::string out;
    write_py_json(stored, out, PyJsonStyle::Compact);
    return out;
}

Task<PyValue> get_settings(Process& state, CallerId caller) {
    auto row = co_await state.pool.fetch_optional<std::tuple<std::int64_t, std::optional<std::string>, db::OptTime>>(
        "SELECT user_id, settings, updated_at FROM user_settings WHERE user_id = ? LIMIT 1", caller);
    if (!row) {
        co_return answered(default_settings(), std::nullopt);
    }
    co_return answered(sanitize_settings(stored_object(std::get<1>(*row))), std::get<2>(*row));
}

namespace {

// The read, merge and write of a PUT, in one transaction.
Task<PyValue> store_settings(Process& state, CallerId caller, const PyValue& body) {
    // The user's row lock serialises the read, merge and write of concurrent
    // PUTs, also before the settings row exists; a refusal rolls back.
    auto tx = co_await state.pool.begin();
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto stored = co_await tx.fetch_optional<std::tuple<std::int64_t, std::optional<std::string>, db::OptTime>>(
        "SELECT user_id, settings, updated_at FROM user_settings WHERE user_id = ? LIMIT 1 FOR UPDATE", caller);
    PyValue base = stored ? stored_object(std::get<1>(*stored)) : PyValue::object();
    for (const auto* m : sorted_members(body))
        if (!m->second.is_null()) base.set(m->first, m->second);
    PyValue doc = sanitize_settings(base);
    std::string text = stored_settings_text(doc);
    if (text.size() > kMaxStoredBytes) throw unprocessable("设置数据超过存储上限");
    co_await tx.execute(
        "INSERT INTO user_settings (user_id, settings, updated_at) VALUES (?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE settings = VALUES(settings), updated_at = NOW()",
        caller, text);
    auto updated = co_await tx.fetch_optional<db::OptTime>(
        "SELECT updated_at FROM user_settings WHERE user_id = ? LIMIT 1", caller);
    co_await tx.commit();
    co_return answered(std::move(doc), updated ? *updated : std::nullopt);
}

constexpr unsigned kDeadlock = 1213;
constexpr int kStoreTries = 5;

}  // namespace

Task<PyValue> put_settings(Process& state, CallerId caller, const PyValue& body) {
    if (!body.is_obj()) throw unprocessable("请求体必须是 JSON 对象");
    // A deadlock rolled the transaction back whole, also one reported at its
    // commit (as a cluster reports a write that lost to one on another node):
    // it runs again from the read, a few times.
    for (int tries = 1;; ++tries) {
        try {
            co_return co_await store_settings(state, caller, body);
        } catch (const db::DbError& e) {
            if (e.code() != kDeadlock || tries == kStoreTries) throw;
        }
    }
}

}  // namespace pagelark::services
