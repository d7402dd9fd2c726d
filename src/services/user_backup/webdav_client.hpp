#pragma once
// The client of a user's own WebDAV server. Every request goes through the
// guarded fetch (each redirect hop checked and pinned, at most 20); the
// credentials go only to the base URL's origin. Failures are texts; nothing
// here logs, and no text carries the password.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/task.hpp"
#include "services/backup/package_upload.hpp"
#include "services/fetch/guard.hpp"

namespace pagelark::services::user_backup {

inline constexpr std::uint64_t kMaxListingBytes = 16u << 20;
inline constexpr int kMaxWebdavRedirects = 20;

struct WebdavAnswer {
    int status = 0;
    std::string body;  // read only where the caller asked for it
};

class WebdavClient final : public backup::BackupRemote {
public:
    // `allow`: the internal targets the administrator lets these requests
    // reach; `caller`: whose share of the fetch slots they take.
    WebdavClient(fetch::FetchGuard& guard, fetch::FetchCaller caller, const backup::WebdavClientSettings& settings,
                 fetch::InternalAllowance allow = {});
    ~WebdavClient() override;

    const std::string& base_url() const { return base_url_; }

    // One request (redirects followed); the answer's body kept up to
    // `max_body` bytes when given, else dropped. Failure: "METHOD path: why".
    // With a sink, a 200 answer's body goes to it piece by piece instead;
    // a sink that gives a text ends the request with that text.
    using Sink = std::function<Task<std::optional<std::string>>(std::string_view)>;
    Task<std::variant<WebdavAnswer, std::string>> request(std::string method, std::string path,
                                                           std::optional<std::string> depth,
                                                           std::optional<std::filesystem::path> body_file,
                                                           std::optional<std::uint64_t> max_body,
                                                           Sink sink = {});

    Task<std::optional<std::string>> ensure_webdav_dir(std::string dir) override;
    Task<std::variant<int, std::string>> send_webdav_request(std::string method, std::string path,
                                                             std::optional<std::filesystem::path> body_file) override;
    Task<std::variant<std::vector<backup::WebdavEntry>, std::string>> list_webdav_dir(std::string dir) override;

private:
    fetch::FetchGuard& guard_;
    fetch::FetchCaller caller_;
    std::string base_url_;
    std::string username_;
    std::string password_;
    std::chrono::seconds timeout_;
    fetch::InternalAllowance allow_;
};

// The factory a backup run takes: a client over the server's guard.
backup::BackupRemoteFactory webdav_remote_factory(fetch::FetchGuard& guard, fetch::FetchCaller caller,
                                                  fetch::InternalAllowance allow = {});

}  // namespace pagelark::services::user_backup
