/*
 * Reads, writes and shows one user's backup settings row. Loading fetches the row and opens the
 * sealed WebDAV password, so the rest of the code works on a plain struct; the view, the status
 * and the WebDAV target are all derived from that struct. Saving starts from a parsed JSON body,
 * tries an INSERT when no row exists and otherwise updates just the members given, sealing the
 * password on its way into the SQL. Sealing and opening share one key derivation and one AES-GCM
 * routine, so key, user id and byte layout must stay the same on both sides.
 */
#include "services/user_backup/user_backup_config.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <memory>

#include "config.hpp"
#include "core/issue_ctx.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/backup/package_json.hpp"
#include "services/fetch/url.hpp"
#include "services/user_backup/user_backup_settings.hpp"

namespace pagelark::services::user_backup {

namespace {

// Tells a sealed value from a plain one. It is matched on opening, so changing it would make the
// values already stored read as literal passwords.
constexpr std::string_view kSealPrefix = "plk1:";
// Sizes of the two fixed parts around the ciphertext. An 8-byte password gives 12 + 8 + 16 = 36
// raw bytes, which is 48 Base64 characters, or 53 with the prefix.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// HKDF-SHA256 with an empty salt; one block gives the 32 key bytes.
std::string seal_key(const Config& config) {
    // The dedicated seal key wins and the general secret key is the fallback. Changing the key in
    // use, or setting a seal key where there was none, makes passwords sealed earlier fail to
    // open, and they then read as empty.
    const std::string& seal_key = config.user_backup->user_backup_seal_key;
    const std::string& ikm = seal_key.empty() ? config.secret->secret_key : seal_key;
    std::string prk = hmac_sha256(std::string(32, '\0'), ikm);
    // The text ties the key to this one purpose, and the trailing byte 1 is HKDF's block counter.
    // Both are part of the derivation, so editing the text has the same effect as changing the
    // key.
    return hmac_sha256(prk, std::string("pagelark user backup webdav password") + '\x01');
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string trim(std::string_view s) { return std::string(utf8::trim(s, true)); }

// A time that was never recorded stays null instead of becoming an empty text.
std::optional<std::string> datetime_text(const std::optional<db::DateTime>& t) {
    if (!t) return std::nullopt;
    return format_datetime(std::chrono::time_point_cast<std::chrono::microseconds>(t->to_local()));
}

// Reduces a URL to scheme, host and port, so two addresses that differ only in path or user part
// compare equal. Text that does not parse stands for itself, trimmed, and matches only the same
// text.
std::string origin_of(std::string_view url) {
    auto u = fetch::parse_whatwg_url(utf8::trim(url, true));
    if (!u) return std::string(utf8::trim(url, true));
    return u->scheme + "://" + u->hostname() + ":" + std::to_string(u->effective_port());
}

// Used by both the view and the WebDAV target, so the folder shown for an empty column is the one
// the target is built from.
std::string view_dir(const std::string& dir) { return dir.empty() ? std::string(kDefaultWebdavDir) : dir; }

// One AES-256-GCM pass with `aad` as associated data: sealing fills `tag`,
// opening checks it. False on any failure, a tag mismatch included.
bool gcm_pass(bool seal, const std::string& key, const std::string& nonce, std::string_view aad, std::string_view in,
              std::string& out, std::string& tag) {
    auto bytes = [](std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); };
    const int enc = seal ? 1 : 0;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM output is as long as its input, so this size is final and the last step adds no bytes.
    // When opening fails, the buffer may already hold unverified plaintext; the caller must drop
    // it.
    out.assign(in.size(), '\0');
    int len = 0, fin = 0;
    // The order is fixed by OpenSSL: choose the cipher, set the nonce length, then load key and
    // nonce. Associated data goes in before the text, marked by a null output pointer. On opening,
    // the expected tag must be set before the final call, which does the check; on sealing, the
    // tag exists only after it.
    return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
           EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) == 1 &&
           EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
           EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(in),
                            static_cast<int>(in.size())) == 1 &&
           (seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1) &&
           EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1 &&
           (!seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1);
}

}  // namespace

// An empty password stays an empty column, so clearing a password needs no separate path. Any
// other input is sealed or the call throws; it never falls back to storing the clear text.
std::string seal_webdav_password(const Config& config, CallerId caller, std::string_view password) {
    if (password.empty()) return {};
    // GCM must not see the same nonce twice under one key, so each call draws a new one. Sealing
    // the same password twice therefore gives different texts, and stored values cannot be
    // compared for equality.
    const std::string nonce = random_bytes(kNonceBytes);
    std::string out, tag(kTagBytes, '\0');
    if (!gcm_pass(true, seal_key(config), nonce, std::to_string(caller.value), password, out, tag))
        throw internal_error("cannot seal the WebDAV password");
    return std::string(kSealPrefix) + base64_encode(nonce + out + tag);
}

// Undoes seal_webdav_password; the caller must be the user the value was sealed for, because the
// id is checked along with the tag.
std::string open_webdav_password(const Config& config, CallerId caller, std::string_view stored) {
    if (!stored.starts_with(kSealPrefix)) return std::string(stored);
    auto raw = base64_decode(stored.substr(kSealPrefix.size()));
    // The length check must come before the slicing below, whose size subtraction would wrap on
    // short input. Exactly 28 bytes passes and leaves an empty ciphertext.
    if (!raw || raw->size() < kNonceBytes + kTagBytes) return {};
    std::string_view sealed = *raw;
    const std::string nonce(sealed.substr(0, kNonceBytes));
    std::string tag(sealed.substr(sealed.size() - kTagBytes));
    std::string out;
    if (!gcm_pass(false, seal_key(config), nonce, std::to_string(caller.value),
                  sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes), out, tag))
        return {};
    return out;
}

// Copies the row as it stands: the folder may be empty and the keep count null here, whereas the
// view fills in defaults for both.
backup::UserBackupConfig UserBackupConfig::run_config() const {
    backup::UserBackupConfig c;
    c.user = CallerId{user_id};
    c.webdav_url = webdav_url;
    c.webdav_username = webdav_username;
    c.webdav_password = webdav_password;
    c.webdav_dir = webdav_dir;
    c.keep_count = keep_count;
    c.include_assets = include_assets;
    return c;
}

// The one place where a row becomes a struct. The password is opened with the caller's id, so from
// here on it is clear text and must be sealed again before it is written.
Task<std::optional<UserBackupConfig>> load_user_backup_config(Process& state, CallerId caller) {
    auto row = co_await state.pool.fetch_optional<db::Row>(
        "SELECT user_id, webdav_url, webdav_username, webdav_password, webdav_dir, auto_enabled, schedule_hour, "
        "keep_count, include_assets, running, last_run_at, last_success_at, last_status, last_error, last_size, "
        "last_note_count, last_history FROM user_backups WHERE user_id = ? LIMIT 1",
        caller);
    if (!row) co_return std::nullopt;
    UserBackupConfig c;
    c.user_id = row->get<std::int64_t>("user_id");
    c.webdav_url = row->get<std::string>("webdav_url");
    c.webdav_username = row->get<std::string>("webdav_username");
    c.webdav_password = open_webdav_password(state.config, caller, row->get<std::string>("webdav_password"));
    c.webdav_dir = row->get<std::string>("webdav_dir");
    c.auto_enabled = row->get<bool>("auto_enabled");
    c.schedule_hour = row->get<std::optional<std::int64_t>>("schedule_hour");
    c.keep_count = row->get<std::optional<std::int64_t>>("keep_count");
    c.include_assets = row->get<bool>("include_assets");
    c.running = row->get<bool>("running");
    c.last_run_at = row->get<std::optional<db::DateTime>>("last_run_at");
    c.last_success_at = row->get<std::optional<db::DateTime>>("last_success_at");
    c.last_status = row->get<std::optional<std::string>>("last_status");
    c.last_error = row->get<std::optional<std::string>>("last_error");
    c.last_size = row->get<std::optional<std::int64_t>>("last_size");
    c.last_note_count = row->get<std::optional<std::int64_t>>("last_note_count");
    c.last_history = row->get<std::optional<std::string>>("last_history");
    co_return c;
}

// Stored history that is empty, unparsable or not an array becomes an empty array, so one bad
// column cannot break the status. A null last_status is what counts as never having run, and
// success needs the exact text "success".
UserBackupStatusOut build_user_backup_status(const UserBackupConfig& row) {
    PyValue history = PyValue::array();
    std::string text = row.last_history.value_or("");
    if (text.empty()) text = "[]";
    if (auto parsed = backup::parse_package_value(text); parsed && parsed->is_arr()) history = std::move(*parsed);
    PyValue last_counts;
    // The first history entry is taken as the latest run. For a history of two entries, the counts
    // of entry 0 are shown; if that entry has no counts object, the result stays null and entry 1
    // is not tried.
    if (history.size() > 0) {
        const PyValue& first = history.as_arr().front();
        if (const PyValue* counts = first.find("counts"); first.is_obj() && counts && counts->is_obj())
            last_counts = *counts;
    }
    return {row.running,       datetime_text(row.last_run_at), datetime_text(row.last_success_at),
            row.last_status && *row.last_status == "success", !row.last_status.has_value(),
            row.last_error,    row.last_size,                 row.last_note_count,
            std::move(last_counts), std::move(history)};
}

// Without a row the status is null; with one it is filled even before the first run. The
// configured flag asks only for a URL that is not blank, not for a user name or password.
UserBackupViewOut build_user_backup_view(const std::optional<UserBackupConfig>& row) {
    if (!row)
        return UserBackupViewOut{"", "", std::string(kDefaultWebdavDir), false, kDefaultScheduleHour,
                                 kDefaultKeepCount, false, false, false, std::nullopt};
    const auto& r = *row;
    return UserBackupViewOut{r.webdav_url, r.webdav_username, view_dir(r.webdav_dir), r.auto_enabled,
                                   r.schedule_hour && *r.schedule_hour != 0 ? *r.schedule_hour : kDefaultScheduleHour,
                                   r.keep_count && *r.keep_count != 0 ? *r.keep_count : kDefaultKeepCount,
                                   r.include_assets, !r.webdav_password.empty(),
                                   !utf8::trim(r.webdav_url, true).empty(), build_user_backup_status(r)};
}

Task<UserBackupViewOut> get_user_backup_view(Process& state, CallerId caller) {
    co_return build_user_backup_view(co_await load_user_backup_config(state, caller));
}

Task<UserBackupStatusOut> get_user_backup_status(Process& state, CallerId caller) {
    auto row = co_await load_user_backup_config(state, caller);
    // A missing row is replaced by a default struct, whose null last_status gives never_ran and an
    // empty history, so this endpoint answers with a full status where the view has null.
    co_return build_user_backup_status(row.value_or(UserBackupConfig{}));
}

// The URL is trimmed again because it comes from the row, while user name and password are passed
// on exactly as loaded.
WebdavTarget webdav_target_from_config(const UserBackupConfig& row) {
    return {trim(row.webdav_url), row.webdav_username, row.webdav_password,
            backup::remote_backup_dir(view_dir(row.webdav_dir))};
}

// ---- the body ----

PyValue read_user_backup_json_body(std::string_view body) {
    boost::json::parse_options options;
    // Bounds the nesting a request body may have, with the same limit as package JSON.
    options.max_depth = backup::kPackageJsonMaxDepth;
    boost::system::error_code ec;
    boost::json::stream_parser p({}, options);
    std::size_t used = p.write_some(body.data(), body.size(), ec);
    if (!ec) p.finish(ec);
    if (ec) {
        std::string text = ec.message();
        // Line and column of the failing byte, counted from 1.
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < std::min(used, body.size()); ++i) {
            if (body[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        text += " at line " + std::to_string(line) + " column " + std::to_string(col);
        throw validation_issues({{"json_invalid", {PyValue("body"), PyValue(1)}, "JSON decode error", PyValue(),
                                  to_py(issue_ctx::Error{text})}},
                                IssueKeys::sorted);
    }
    PyValue v = py_value_of(p.release(), MemberOrder::sorted);
    // Valid JSON of another kind, such as an array or a number, is a different issue from broken
    // JSON and echoes the value sent.
    if (!v.is_obj())
        throw validation_issues({{"model_type", {PyValue("body")},
                                  "Input should be a valid dictionary or object to extract fields from", v, {}}},
                                IssueKeys::sorted);
    return v;
}

UserBackupConfigIn UserBackupConfigIn::read(PyFields& in) {
    UserBackupConfigIn out;
    out.webdav_url = in.opt_text("webdav_url", {0, 255});
    out.webdav_username = in.opt_text("webdav_username", {0, 128});
    // The limit applies to the clear text. Sealing adds 28 bytes and Base64 then grows the result
    // by a third, so the column has to hold noticeably more than this.
    out.webdav_password = in.opt_text("webdav_password", {0, 255});
    out.webdav_dir = in.opt_text("webdav_dir", {0, 255});
    out.auto_enabled = in.opt_bool("auto_enabled");
    // The range check comes first, so the clamp only narrows the type of an hour already within 0
    // to 23.
    if (auto hour = in.opt_integer("schedule_hour", {0, 23})) out.schedule_hour = clamp_i64(*hour);
    if (auto keep = in.opt_integer("keep_count", {1, 99})) out.keep_count = clamp_i64(*keep);
    out.include_assets = in.opt_bool("include_assets");
    return out;
}

// ---- PUT ----

Task<UserBackupViewOut> save_user_backup_config(Process& state, CallerId caller, UserBackupConfigIn in) {
    auto url = std::move(in.webdav_url);
    auto username = std::move(in.webdav_username);
    auto password = std::move(in.webdav_password);
    auto dir = std::move(in.webdav_dir);
    const auto auto_enabled = in.auto_enabled;
    const auto hour = in.schedule_hour;
    const auto keep = in.keep_count;
    const auto assets = in.include_assets;

    // Trimming comes before the origin comparison and the write, so both see the same text. The
    // password is left alone, since spaces can be part of it.
    if (url) url = trim(*url);
    if (username) username = trim(*username);
    if (dir) {
        dir = trim(*dir);
        if (dir->empty()) dir = std::string(kDefaultWebdavDir);
    }

    // The row as the given members and the defaults describe it. It captures by reference, so it
    // reads the values as they are when it is called, after the trimming above.
    auto fresh_row = [&] {
        UserBackupConfig c;
        c.user_id = caller.value;
        c.webdav_url = url.value_or("");
        c.webdav_username = username.value_or("");
        c.webdav_password = password.value_or("");
        c.webdav_dir = dir.value_or(std::string(kDefaultWebdavDir));
        c.auto_enabled = auto_enabled.value_or(false);
        c.schedule_hour = hour.value_or(kDefaultScheduleHour);
        c.keep_count = keep.value_or(kDefaultKeepCount);
        c.include_assets = assets.value_or(false);
        c.last_history = "[]";
        return c;
    };

    auto existing = co_await load_user_backup_config(state, caller);
    if (!existing) {
        UserBackupConfig c = fresh_row();
        bool inserted = true;
        try {
            co_await state.pool.execute(
                "INSERT INTO user_backups (user_id, webdav_url, webdav_username, webdav_password, webdav_dir, "
                "auto_enabled, schedule_hour, keep_count, include_assets, running, last_history) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, '[]')",
                caller, c.webdav_url, c.webdav_username, seal_webdav_password(state.config, caller, c.webdav_password),
                c.webdav_dir, c.auto_enabled, c.schedule_hour, c.keep_count, c.include_assets);
        } catch (const db::DbError& e) {
            // A second first save at the same moment: the row now exists, update it.
            if (!e.is_duplicate_key()) throw;
            inserted = false;
        }
        // The view is built from the struct just inserted, without reading the row back.
        if (inserted) co_return build_user_backup_view(c);
        // Loads the row the other request stored, so the origin check below compares against that
        // row and the update changes only the members given here.
        existing = co_await load_user_backup_config(state, caller);
    }

    // A password is only ever sent to the origin it was saved for: a new
    // origin without a new password clears it.
    if (existing && url && !password && !existing->webdav_password.empty() &&
        origin_of(*url) != origin_of(existing->webdav_url))
        password = std::string();

    // Column names come from the literals below and values go through placeholders. A URL and an
    // hour give "webdav_url = ?, schedule_hour = ?" with the parameters in that same order.
    std::string sets;
    db::Params params;
    auto set = [&](std::string_view column, db::Param value) {
        if (!sets.empty()) sets += ", ";
        sets += std::string(column) + " = ?";
        params.push_back(std::move(value));
    };
    if (url) set("webdav_url", *url);
    if (username) set("webdav_username", *username);
    // An empty password reaches this point too and is stored as an empty column, which is how one
    // is removed.
    if (password) set("webdav_password", seal_webdav_password(state.config, caller, *password));
    if (dir) set("webdav_dir", *dir);
    if (auto_enabled) set("auto_enabled", *auto_enabled);
    if (assets) set("include_assets", *assets);
    if (hour) set("schedule_hour", *hour);
    if (keep) set("keep_count", *keep);
    // A body with no members given runs no UPDATE, so updated_at keeps its value.
    if (!sets.empty()) {
        // The caller must be appended last, because its placeholder in the WHERE clause follows
        // those of the SET list.
        params.emplace_back(caller);
        co_await state.pool.execute("UPDATE user_backups SET " + sets + ", updated_at = NOW() WHERE user_id = ?",
                                    std::move(params));
    }
    // Read again so the answer also shows the members this request left alone.
    auto now = co_await load_user_backup_config(state, caller);
    if (!now) now = fresh_row();
    co_return build_user_backup_view(now);
}

}  // namespace pagelark::services::user_backup
