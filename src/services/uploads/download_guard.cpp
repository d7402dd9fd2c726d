/*
 * Decides whether a request may read an uploaded file, and issues and checks the signed pass that
 * names the user. The path alone is classified first, so public and refused paths cost neither a
 * signature check nor a query. For a guarded file the owner's pass is tried, then a share token if
 * one was sent, and otherwise a collaboration of the pass's user. The last two hold only while a
 * note of the owner mentions the file, which SQL checks with a pattern and an expression built
 * from the same path.
 */
#include "services/uploads/download_guard.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <vector>

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "core/unix_time.hpp"
#include "core/utf8.hpp"
#include "http/headers.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {

namespace {

spdlog::logger& guard_log() { return log::get("pagelark_backend::services::download_guard"); }

bool printable_header(std::string_view v) noexcept {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool guarded_area(std::string_view seg) noexcept {
    // Compared without regard to case, so that no spelling of a guarded path
    // escapes the decision on a file system that folds case.
    return utf8::iequals_ascii(seg, "attachments") || utf8::iequals_ascii(seg, "audios") ||
           utf8::iequals_ascii(seg, "models") || utf8::iequals_ascii(seg, "notes");
}

// The file's URL path must be followed by something that cannot continue a
// file name, so that a mention of "x.png.old" does not open "x.png". The
// "(?-i)" keeps the match exact under the column's case-insensitive collation.
std::string mention_regex(std::string_view canonical_path) {
    std::string out = "(?-i)/uploads/";
    for (char c : canonical_path) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) out += '\\';
        out += c;
    }
    out += "(?![A-Za-z0-9_./%-])";
    return out;
}

// LIKE pre-filter first (cheap), then the exact boundary check.
constexpr std::string_view kShareSql =
    R"(SELECT ns.id FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE ns.token = ? AND ns.owner_id = ? AND n.user_id = ? AND n.deleted_at IS NULL AND (ns.expires_at IS NULL OR ns.expires_at > NOW()) AND n.content LIKE ? ESCAPE '\\' AND n.content REGEXP ? LIMIT 1)";
constexpr std::string_view kFlowchartShareSql =
    R"(SELECT fs.id FROM flowchart_shares fs JOIN notes n ON n.id = fs.note_id WHERE fs.token = ? AND fs.owner_id = ? AND n.user_id = ? AND n.deleted_at IS NULL AND n.content LIKE ? ESCAPE '\\' AND n.content REGEXP ? LIMIT 1)";
// Binds the collaborator first and the owner second; both are numbers, so swapping them would go
// unnoticed by the types.
constexpr std::string_view kCollaboratorSql =
    R"(SELECT nc.id FROM note_collaborators nc JOIN notes n ON n.id = nc.note_id WHERE nc.user_id = ? AND n.user_id = ? AND n.deleted_at IS NULL AND n.content LIKE ? ESCAPE '\\' AND n.content REGEXP ? LIMIT 1)";

template <class... A>
Task<bool> has_row(Process& state, std::string_view sql, A&&... args) {
    try {
        auto row = co_await state.pool.fetch_optional<std::int64_t>(sql, std::forward<A>(args)...);
        co_return row.has_value();
    } catch (const std::exception& e) {
        // Fails closed: no row, no access.
        guard_log().warn("upload access query failed: {}", e.what());
        co_return false;
    }
}

}  // namespace

// The user id and expiry stay readable in the pass, and the signature covers exactly that text,
// including the dot between them. With id 7 at second 1000 the signed message is "7.87400".
std::string sign_download_pass(std::string_view key, CallerId caller, const Clock& clock) {
    std::int64_t expiry = unix_seconds(clock) + kDownloadPassTtlSeconds;
    std::string message = std::to_string(caller.value) + "." + std::to_string(expiry);
    return message + "." + to_hex(hmac_sha256(key, message));
}

std::optional<std::int64_t> verify_download_pass(std::string_view key, std::string_view pass, const Clock& clock) {
    auto d1 = pass.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = pass.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    std::string_view uid_text = pass.substr(0, d1);
    std::string_view exp_text = pass.substr(d1 + 1, d2 - d1 - 1);
    std::string_view signature = pass.substr(d2 + 1);
    // Exactly three parts are allowed, so a pass with a third dot is refused before any hashing.
    if (signature.find('.') != std::string_view::npos) return std::nullopt;
    auto uid = parse_decimal_i64(uid_text);
    auto exp = parse_decimal_i64(exp_text);
    if (!uid || !exp) return std::nullopt;
    // Signs the text as received, not the numbers reformatted, so any change of spelling in either
    // part breaks the match.
    std::string message(pass.substr(0, d2));
    std::string expected = to_hex(hmac_sha256(key, message));
    // The comparison takes constant time so that its duration does not tell how much of a guessed
    // signature was right.
    if (!constant_time_equal(signature, expected)) return std::nullopt;
    if (*exp < unix_seconds(clock)) return std::nullopt;
    return uid;
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
    for (std::string_view value : headers.get_all("cookie")) {
        if (!printable_header(value)) continue;
        for (std::string_view part : utf8::split(value, ';')) {
            std::string_view piece = utf8::trim_ascii(part);
            auto eq = piece.find('=');
            // Splits at the first "=" only, so a value may contain more of them. The name is
            // matched with its case.
            if (eq != std::string_view::npos && utf8::trim_ascii(piece.substr(0, eq)) == name) {
                return std::string(utf8::trim_ascii(piece.substr(eq + 1)));
            }
        }
    }
    return std::nullopt;
}

bool is_safe_upload_path(std::string_view path) noexcept {
    if (path.empty()) return false;
    auto alnum_ = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!alnum_(path.front())) return false;
    for (char c : path.substr(1)) {
        if (!alnum_(c) && c != '-' && c != '.' && c != '/') return false;
    }
    return true;
}

UploadOwner upload_owner_id(std::string_view p) {
    auto segs = utf8::split(p, '/');
    // The area is judged before the id: "users/7/avatars/a.png" is public, while
    // "users/x/notes/a.png" is refused for its id instead of becoming public.
    if (segs.size() < 3 || !utf8::iequals_ascii(segs[0], "users") || !guarded_area(segs[2])) {
        return {UploadOwner::Kind::Public, 0};
    }
    UploadOwner refused{UploadOwner::Kind::Refused, 0};
    std::string_view id = segs[1];
    if (id.empty()) return refused;
    for (char c : id) {
        if (c < '0' || c > '9') return refused;
    }
    std::uint64_t owner = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), owner);
    // A number too large for 64 bits is refused here, so it cannot wrap round to another user's
    // id.
    if (ec != std::errc{} || ptr != id.data() + id.size()) return refused;
    // is_safe_upload_path lets dots and slashes through, so ".." needs this test of its own.
    if (p.find("..") != std::string_view::npos || p.find('\\') != std::string_view::npos) return refused;
    if (!is_safe_upload_path(p)) return refused;
    return {UploadOwner::Kind::Owner, owner};
}

bool is_attachment_path(std::string_view p) noexcept {
    auto segs = utf8::split(p, '/');
    return segs.size() >= 4 && segs[0] == "users" && segs[2] == "attachments";
}


DownloadCredentials DownloadCredentials::from_headers(const http::Headers& headers) {
    return {cookie_value(headers, kDownloadPassCookie)};
}

std::string issue_download_pass_cookie(Process& state, CallerId caller, bool https) {
    std::string pass = sign_download_pass(state.config.secret->secret_key, caller, state.clock);
    // Max-Age equals the lifetime signed into the pass, so browser and server let it lapse
    // together. Path=/uploads keeps it off requests elsewhere, and HttpOnly keeps it from scripts.
    std::string cookie = std::string(kDownloadPassCookie) + "=" + pass + "; Max-Age=" +
                         std::to_string(kDownloadPassTtlSeconds) + "; Path=/uploads; HttpOnly; SameSite=Lax";
    if (https) cookie += "; Secure";
    return cookie;
}

Task<UploadAccess> authorize_upload_access(Process& state, std::string p, DownloadCredentials who,
                                           std::optional<std::string> via) {
    UploadAccess out;
    UploadOwner owner = upload_owner_id(p);
    if (owner.kind == UploadOwner::Kind::Public) {
        out.allowed = true;
        co_return out;
    }
    if (owner.kind == UploadOwner::Kind::Refused) {
        // Answered as not found, with no message and with guarded left false.
        out.status = 404;
        co_return out;
    }
    out.guarded = true;
    const std::uint64_t u = owner.owner_id;

    std::optional<std::int64_t> v;
    if (who.pass) v = verify_download_pass(state.config.secret->secret_key, *who.pass, state.clock);
    // The sign is checked before the cast, since a negative id would otherwise turn into a huge
    // unsigned one.
    if (v && *v >= 0 && static_cast<std::uint64_t>(*v) == u) {
        out.allowed = true;
        co_return out;
    }
    // An expired or forged pass counts as none. With a share token the request still goes on, as
    // the token needs no login.
    if (!v && !via) {
        out.status = 401;
        out.message = "需要登录后查看该附件";
        co_return out;
    }

    // The path is escaped for LIKE, where "_" would otherwise stand for any character. The pattern
    // may still match longer names, which the expression then rules out.
    const std::string like = "%/uploads/" + escape_like_pattern(p) + "%";
    const std::string regex = mention_regex(p);

    // A share token opens only what the owner shared: a live share of one of
    // the owner's own notes whose text mentions the file.
    if (via) {
        // Awaited one at a time: g++ 12 miscompiles co_await inside ||.
        bool shared = co_await has_row(state, kShareSql, *via, u, u, like, regex);
        if (!shared) shared = co_await has_row(state, kFlowchartShareSql, *via, u, u, like, regex);
        if (shared) {
            out.allowed = true;
            co_return out;
        }
        out.status = 403;
        out.message = "分享凭证无效或已过期";
        co_return out;
    }

    // Another user's pass: only a collaboration the owner granted on a live
    // note of the owner that mentions the file.
    if (co_await has_row(state, kCollaboratorSql, *v, u, like, regex)) {
        out.allowed = true;
        co_return out;
    }
    out.status = 403;
    out.message = "无权访问该附件";
    co_return out;
}

}  // namespace pagelark::services
