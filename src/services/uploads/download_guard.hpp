#pragma once
// Who may read a file below the upload directory, and the download pass
// (cookie "pl_dl") that lets a plain browser request name its user.
//
// Guarded areas are users/{id}/attachments, audios, models and notes; every
// other upload path is public. A guarded file of user A opens for:
//   - A itself (A's valid pass);
//   - anyone holding "via" = a live share token of one of A's own notes
//     whose text mentions the file;
//   - a user B whose pass is valid and who collaborates on a live note of A
//     whose text mentions the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/sql_text.hpp"
#include "state_fwd.hpp"

namespace pagelark::http {
class Headers;
}

namespace pagelark::services {

inline constexpr std::string_view kDownloadPassCookie = "pl_dl";
inline constexpr std::int64_t kDownloadPassTtlSeconds = 86'400;

// "{user_id}.{expiry}.{64 hex HMAC-SHA256 of the first two parts}"; the
// expiry is now + kDownloadPassTtlSeconds.
std::string sign_download_pass(std::string_view key, CallerId caller, const Clock& clock);
// The pass's user id when its signature matches and it has not expired (an
// expiry equal to the current second still counts); none otherwise.
std::optional<std::int64_t> verify_download_pass(std::string_view key, std::string_view pass, const Clock& clock);

// The passport route's cookie that carries the caller's new pass, for
// /uploads, marked Secure when the request came over HTTPS.
std::string issue_download_pass_cookie(Process& state, CallerId caller, bool https);

// The first cookie called `name` over every "cookie" header; header values
// with bytes outside printable ASCII (tab allowed) are skipped whole.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name);

// What the guard reads of a request's headers: its download pass, if any.
struct DownloadCredentials {
    std::optional<std::string> pass;
    static DownloadCredentials from_headers(const http::Headers& headers);
};

// Not empty; first character an ASCII letter, digit or "_"; the rest
// letters, digits, "_", "-", "." or "/".
bool is_safe_upload_path(std::string_view path) noexcept;

// The owner of a canonical relative upload path.
struct UploadOwner {
    enum class Kind { Public, Owner, Refused };
    Kind kind = Kind::Public;
    std::uint64_t owner_id = 0;  // for Kind::Owner
};
UploadOwner upload_owner_id(std::string_view canonical_path);

// users/{id}/attachments/... with at least four segments.
bool is_attachment_path(std::string_view canonical_path) noexcept;

using db::escape_like_pattern;

struct UploadAccess {
    bool allowed = false;
    bool guarded = false;  // the path lies in a guarded area (send it private)
    int status = 200;      // refusals: 401, 403 or 404
    std::string message;   // for 401 and 403
};

// The access decision for a canonical relative path; `via` is the decoded
// query parameter "via" (a note or flowchart share token), if any. Never
// throws: a database failure counts as "no right".
Task<UploadAccess> authorize_upload_access(Process& state, std::string canonical_path, DownloadCredentials who,
                                           std::optional<std::string> via);

}  // namespace pagelark::services
