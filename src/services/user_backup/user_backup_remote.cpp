/*
 * Tries out a user's WebDAV settings and lists the backup packages kept on that server. Both
 * operations load the caller's saved row first, then open a client bound to the caller, the quick
 * timeout and the client-gone event. The test may mix values typed into the form with saved ones,
 * while the list works from the saved row alone. Both look at the gone event before they report a
 * server error, so a request whose client has left ends as that and not as a 400.
 */
#include "services/user_backup/user_backup_remote.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/backup/package_layout.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "services/request_waits.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "services/user_backup/webdav_client.hpp"

namespace pagelark::services::user_backup {

namespace {

// Returns an owning string, since the text passed in is often a temporary from value_or that a
// view would outlive.
std::string trim(std::string_view s) { return std::string(utf8::trim(s, true)); }

// Used to compare servers regardless of path and of how the port is written: over https, host h
// with no port and h:443 both end in "h:443". Text that does not parse comes back unchanged, so it
// matches only the very same text.
std::string origin_of(std::string_view url) {
    auto u = fetch::parse_whatwg_url(url);
    if (!u) return std::string(url);
    return u->scheme + "://" + u->hostname() + ":" + std::to_string(u->effective_port());
}

}  // namespace

WebdavTestIn WebdavTestIn::read(PyFields& in) {
    WebdavTestIn out;
    out.webdav_url = in.opt_text("webdav_url");
    out.webdav_username = in.opt_text("webdav_username");
    out.webdav_password = in.opt_text("webdav_password");
    out.webdav_dir = in.opt_text("webdav_dir");
    return out;
}

Task<WebdavTestOut> test_webdav_connection(Process& state, CallerId caller, WebdavTestIn in, const Event* gone) {
    // `in` is taken by value and lives in the coroutine frame, so these references hold across the
    // awaits below.
    const auto& url = in.webdav_url;
    const auto& username = in.webdav_username;
    const auto& password = in.webdav_password;
    const auto& dir = in.webdav_dir;
    auto row = co_await load_user_backup_config(state, caller);
    UserBackupConfig stored = row.value_or(UserBackupConfig{});
    // With nothing saved, typed values can still be tested against the default folder.
    if (!row) stored.webdav_dir = std::string(kDefaultWebdavDir);

    // Only an absent or null URL falls back to the saved one; an empty string stays empty and is
    // refused below.
    const std::string test_url = trim(url.value_or(stored.webdav_url));
    const std::string test_user = trim(username.value_or(stored.webdav_username));
    std::string test_password;
    // A password of blanks only counts as given, trims to nothing and is refused, with no fallback
    // to the saved one.
    if (password && !password->empty()) {
        test_password = trim(*password);
    } else if (origin_of(test_url) == origin_of(trim(stored.webdav_url))) {
        // The saved password only ever goes to the server it was saved for.
        test_password = trim(stored.webdav_password);
    }
    std::string test_dir = backup::remote_backup_dir(dir.value_or(stored.webdav_dir));
    if (test_dir.empty()) test_dir = std::string(kDefaultWebdavDir);
    if (test_url.empty()) throw bad_request("请填写 WebDAV 服务器地址");
    if (test_password.empty()) throw bad_request("请填写 WebDAV 密码（坚果云请使用应用密码）");

    WebdavClient client(*state.fetch_guard, fetch::FetchCaller::user(caller).watching(gone),
                        {test_url, test_user, test_password, kWebdavQuickTimeout},
                        fetch::InternalAllowance::parse(state.config.user_backup->webdav_allowed_hosts));
    std::optional<std::string> detail;
    // An empty path asks about the configured base itself. 207 is WebDAV's Multi-Status; a status
    // such as 401 becomes the error detail.
    auto probe = co_await client.request("PROPFIND", "", std::string("0"), std::nullopt, std::nullopt);
    if (auto* err = std::get_if<std::string>(&probe)) {
        detail = *err;
    } else if (int status = std::get<WebdavAnswer>(probe).status; status != 200 && status != 207) {
        detail = "连接失败（HTTP " + std::to_string(status) + "）";
    }
    // Each step runs only while `detail` is unset, so the first failure is the one reported.
    if (!detail) detail = co_await client.ensure_webdav_dir(test_dir);
    if (!detail) {
        // The entries are not used; the listing only proves that the folder can be read.
        auto listed = co_await client.list_webdav_dir(test_dir);
        if (auto* err = std::get_if<std::string>(&listed)) detail = *err;
    }
    if (client_has_gone(gone)) throw client_gone_error();
    if (detail) throw bad_request("连接失败：" + *detail);
    co_return WebdavTestOut{"连接成功，备份目录可用", true};
}

Task<UserBackupFiles> list_user_backup_files(Process& state, CallerId caller, const Event* gone) {
    auto row = co_await load_user_backup_config(state, caller);
    if (!row || utf8::trim(row->webdav_url, true).empty()) throw bad_request("请先配置并保存 WebDAV 服务器");
    WebdavTarget target = webdav_target_from_config(*row);
    WebdavClient client(*state.fetch_guard, fetch::FetchCaller::user(caller).watching(gone),
                        {target.url, target.username, target.password, kWebdavQuickTimeout},
                        fetch::InternalAllowance::parse(state.config.user_backup->webdav_allowed_hosts));
    auto listed = co_await client.list_webdav_dir(target.remote_dir);
    if (client_has_gone(gone)) throw client_gone_error();
    if (auto* err = std::get_if<std::string>(&listed)) throw bad_request("读取备份列表失败：" + *err);
    auto entries = std::get<std::vector<backup::WebdavEntry>>(std::move(listed));
    std::erase_if(entries, [](const auto& e) { return e.is_dir || !backup::is_user_backup_file_name(e.name); });
    // Descending by name, so "newest first" rests on file names that sort by time.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    // Null and 0 both mean the default, while a saved 5 stays 5.
    const std::int64_t keep = row->keep_count && *row->keep_count != 0 ? *row->keep_count : kDefaultKeepCount;
    co_return UserBackupFiles{std::move(entries), keep};
}

}  // namespace pagelark::services::user_backup
