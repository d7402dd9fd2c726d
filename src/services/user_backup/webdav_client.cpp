/*
 * Sends a user's WebDAV requests through the guarded fetch client and turns the results into
 * values or error texts. request() is the one path to the network: it checks the method, builds
 * the URL below the base, then loops over redirects under a single deadline and reads the body
 * only when asked. The folder, status and listing calls are thin layers over it that judge the
 * HTTP status. The guard is held by reference and must outlive the clients and the factory.
 */
#include "services/user_backup/webdav_client.hpp"

#include <system_error>

#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "http/file_stream.hpp"
#include "services/accounts/crypto.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "services/user_backup/webdav_text.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::user_backup {

namespace {

// Accepts the characters HTTP allows in a method name: letters, digits and the listed punctuation.
// "MKCOL" passes; "GET /x" is refused for its space and slash, and so is an empty string.
bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

std::string origin_of(const std::string& url) {
    auto u = fetch::parse_whatwg_url(url);
    if (!u) return url;
    return u->scheme + "://" + u->hostname() + ":" + std::to_string(u->effective_port());
}

}  // namespace

// The base URL is given its closing slash here, because join_webdav_url appends path pieces
// straight onto it.
WebdavClient::WebdavClient(fetch::FetchGuard& guard, fetch::FetchCaller caller,
                           const backup::WebdavClientSettings& settings, fetch::InternalAllowance allow)
    : guard_(guard),
      caller_(std::move(caller)),
      base_url_(webdav_base_url(settings.base_url)),
      username_(settings.username),
      password_(settings.password),
      timeout_(settings.timeout),
      allow_(std::move(allow)) {}

WebdavClient::~WebdavClient() = default;

Task<std::variant<WebdavAnswer, std::string>> WebdavClient::request(std::string method, std::string path,
                                                                     std::optional<std::string> depth,
                                                                     std::optional<fs::path> body_file,
                                                                     std::optional<std::uint64_t> max_body,
                                                                     Sink sink) {
    // Built once, before a 303 can change the method, so every error text names the request the
    // caller asked for.
    const std::string fail_prefix = method + " " + path + ": ";
    if (!is_method_token(method)) co_return fail_prefix + "invalid HTTP method";
    std::string url = join_webdav_url(base_url_, path);
    const std::string base_origin = origin_of(base_url_);
    // One deadline covers the whole redirect chain. With a timeout of 30 seconds and a first hop
    // that took 12, the second hop gets 18.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<std::string> failure;
    std::unique_ptr<fetch::FetchClient> client;
    try {
        client = fetch::build_fetch_client(guard_, caller_, timeout_);
        client->limit_total(timeout_);
        if (!allow_.empty()) client->allow_internal(allow_);
    } catch (const AppError& e) {
        failure = e.text();
    }
    if (failure) co_return fail_prefix + *failure;

    // Each pass sends one hop. Only a redirect with a usable target goes round again; the other
    // ways out are co_return.
    for (int hop = 0;; ++hop) {
        http::HttpRequest req;
        req.method = method;
        req.url = url;
        // The credentials belong to the saved server only, never to a host a redirect names.
        if (!username_.empty() && origin_of(url) == base_origin)
            req.headers.set("Authorization", "Basic " + base64_encode(username_ + ":" + password_));
        if (depth) req.headers.set("Depth", *depth);
        // Each hop opens a new stream at offset 0, since the hop before may already have read its
        // own. The size is read again with it, so the announced length belongs to this stream.
        if (body_file) {
            std::error_code ec;
            auto size = fs::file_size(*body_file, ec);
            if (ec) co_return fail_prefix + ec.message();
            req.body_stream = std::make_shared<http::FileStream>(guard_.runtime(),
                                                                 http::FileBody{body_file->string(), 0, size});
            req.body_length = size;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return fail_prefix + "timed out";
        req.total_timeout = left;

        http::HttpStreamedResponse res;
        try {
            res = co_await fetch::send_guarded_request(*client, std::move(req));
        } catch (const AppError& e) {
            failure = e.text();
        } catch (const http::HttpError& e) {
            failure = e.what();
        }
        if (failure) co_return fail_prefix + *failure;

        if (fetch::is_redirect_status(res.status)) {
            auto loc = res.headers.get("location");
            // A redirect status with no Location, or an empty one, is not an error: it falls
            // through and is returned as the final answer.
            if (loc && !loc->empty()) {
                // Hops 0 to 19 may each lead on, which makes 20 redirects; a redirect answered to
                // hop 20 fails.
                if (hop + 1 > kMaxWebdavRedirects) co_return fail_prefix + "too many redirects";
                // A relative Location is resolved against the URL that gave this answer, not
                // against the base URL.
                auto next = fetch::join_url_whatwg(res.url, *loc);
                if (!next) co_return fail_prefix + "unusable redirect";
                url = *next;
                // A 303 asks for the result to be fetched with GET, so the body is dropped. Other
                // redirect statuses keep method and body, so a PUT is repeated as a PUT.
                if (res.status == 303) {
                    method = "GET";
                    body_file.reset();
                }
                continue;
            }
        }
        WebdavAnswer answer{res.status, {}};
        // Only a 200 body reaches the sink. With another status the body is kept if `max_body` was
        // given and is otherwise left unread.
        if (sink && res.status == 200 && res.body) {
            try {
                while (auto chunk = co_await res.body->next()) {
                    // The sink is awaited before the next piece is read, so a slow sink holds back
                    // the download instead of letting pieces pile up.
                    failure = co_await sink(*chunk);
                    if (failure) break;
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) co_return fail_prefix + *failure;
        } else if (max_body && res.body) {
            try {
                while (auto chunk = co_await res.body->next()) {
                    // Tested before appending, so the kept body never grows past the limit. A body
                    // that is too large fails the request rather than being cut short.
                    if (answer.body.size() + chunk->size() > *max_body) {
                        failure = "answer too large";
                        break;
                    }
                    answer.body += *chunk;
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) co_return fail_prefix + *failure;
        }
        co_return answer;
    }
}

// Any HTTP status counts as a result here, a 500 too; the text alternative means that no final
// answer was obtained. The caller judges the status.
Task<std::variant<int, std::string>> WebdavClient::send_webdav_request(std::string method, std::string path,
                                                                       std::optional<fs::path> body_file) {
    auto r = co_await request(std::move(method), std::move(path), std::nullopt, std::move(body_file), std::nullopt);
    if (auto* err = std::get_if<std::string>(&r)) co_return *err;
    co_return std::get<WebdavAnswer>(r).status;
}

// MKCOL creates one level and needs the parent to exist, so the path is built up from the top:
// "a/b" sends MKCOL for "a", then for "a/b". Empty pieces are skipped, and an empty path sends
// nothing.
Task<std::optional<std::string>> WebdavClient::ensure_webdav_dir(std::string dir) {
    std::string current;
    for (std::string_view piece : utf8::split(dir, '/')) {
        if (piece.empty()) continue;
        current = current.empty() ? std::string(piece) : current + "/" + std::string(piece);
        auto r = co_await send_webdav_request("MKCOL", current, std::nullopt);
        if (auto* err = std::get_if<std::string>(&r)) co_return *err;
        int status = std::get<int>(r);
        // 201 means created and 405 is the usual answer for a folder that already exists, so
        // repeating the call does no harm. 301 is accepted as well; other statuses stop at this
        // level.
        if (status != 201 && status != 301 && status != 405)
            co_return "创建目录 " + current + " 失败（HTTP " + std::to_string(status) + "）";
    }
    co_return std::nullopt;
}

Task<std::variant<std::vector<backup::WebdavEntry>, std::string>> WebdavClient::list_webdav_dir(std::string dir) {
    // Depth 1 asks for the folder and its direct children, not the whole tree below it.
    auto r = co_await request("PROPFIND", dir, std::string("1"), std::nullopt, kMaxListingBytes);
    if (auto* err = std::get_if<std::string>(&r)) co_return *err;
    const auto& answer = std::get<WebdavAnswer>(r);
    // A folder that does not exist yet lists as empty, so a caller need not create it before
    // looking.
    if (answer.status == 404) co_return std::vector<backup::WebdavEntry>{};
    if (answer.status != 200 && answer.status != 207)
        co_return "读取目录 " + dir + " 失败（HTTP " + std::to_string(answer.status) + "）";
    co_return webdav_entries_from_multistatus(utf8::lossy(answer.body), dir);
}

backup::BackupRemoteFactory webdav_remote_factory(fetch::FetchGuard& guard, fetch::FetchCaller caller,
                                                  fetch::InternalAllowance allow) {
    // The guard is captured by reference, while caller and allowance are copied into the factory
    // and again into each client.
    return [&guard, caller, allow](const backup::WebdavClientSettings& s) -> std::unique_ptr<backup::BackupRemote> {
        return std::make_unique<WebdavClient>(guard, caller, s, allow);
    };
}

}  // namespace pagelark::services::user_backup
