/*
 * Finds, hashes and checks plug-in files on disk, and signs and checks the tokens of download
 * links. The manifest path collects the unpacked files with walk, sorts them by relative path and
 * hashes them one after another; resolve_update_file later takes such a path back from a client
 * and turns it into a real file under the same folder. A link token carries the caller and the
 * plug-in id, and verifying needs the same secret and id as issuing. Failures come back as an
 * empty optional, and nothing is kept between calls.
 */
#include "services/plugins/plugin_files.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/file_read.hpp"
#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services::plugins {
namespace fs = std::filesystem;
namespace {

// For comparing and extension checks only: the file itself is opened by its original path, which
// the converted text may not match.
std::string name_text(const fs::path& p) { return utf8::lossy(p.filename().string()); }

// "Tool.ZIP" gives "zip" and "a.tar.7z" gives "7z"; a name without a dot, or with its only dot in
// front like ".zip", gives nothing.
std::optional<std::string> extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return utf8::to_lower_ascii(name.substr(dot + 1));
}

// Collects regular files below `dir`; links are never followed or listed.
bool walk(const fs::path& base, const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const auto& entry = *it;
        std::error_code e2;
        // Must come before the directory test, which follows links: a link to a parent folder
        // would otherwise make the recursion run in circles.
        if (entry.is_symlink(e2)) continue;
        if (entry.is_directory(e2)) {
            if (!walk(base, entry.path(), out)) return false;
        } else if (entry.is_regular_file(e2)) {
            std::string rel;
            // Rebuilt part by part so the separator is "/" on each platform: base "/d/p" and file
            // "/d/p/css/a.css" give "css/a.css".
            for (const auto& part : entry.path().lexically_relative(base)) {
                if (!rel.empty()) rel += '/';
                rel += utf8::lossy(part.string());
            }
            out.emplace_back(std::move(rel), entry.path());
        }
    }
    return true;
}

}  // namespace

// `size` is written only once the file is open and the digest is set up, so read it only when a
// hash is returned. An empty file is valid: size 0 and the hash of no bytes.
std::optional<std::string> sha256_file(const fs::path& path, std::uint64_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(1 << 20);
    size = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last block usually comes up short, which sets the fail bit although bytes were read,
        // so the count decides and not the stream state. A 2.5 MiB file takes three rounds.
        auto n = in.gcount();
        if (n > 0) {
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
        }
    }
    // Reaching the end also leaves the stream failed; only bad() tells a real read error apart
    // from it.
    if (in.bad()) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<PluginArtifact> find_plugin_artifact(const fs::path& root, std::string_view plugin_id) {
    std::error_code ec;
    fs::directory_iterator it(root / std::string(plugin_id), ec), end;
    if (ec) return std::nullopt;
    std::optional<std::pair<std::string, PluginArtifact>> best;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!fs::is_regular_file(it->path(), e2)) continue;
        auto name = name_text(it->path());
        auto ext = extension_of(name);
        std::string type;
        if (ext == "zip")
            type = "application/zip";
        else if (ext == "rar")
            type = "application/vnd.rar";
        else if (ext == "7z")
            type = "application/x-7z-compressed";
        else
            continue;
        // The smallest name wins whatever order the directory is listed in: "Plug.zip" beats
        // "plug.7z" because "P" sorts before "p" in bytes.
        if (!best || name < best->first) best.emplace(name, PluginArtifact{it->path(), type});
    }
    if (!best) return std::nullopt;
    return best->second;
}

// The expiry is in Unix seconds: 1440 minutes from 1700000000 give 1700086400. The caller id is
// written as a string, the form the verifier expects.
std::string issue_plugin_download_token(std::string_view secret, CallerId caller, std::string_view plugin_id,
                                        std::int64_t lifetime_minutes, std::int64_t now_unix) {
    std::string payload = "{\"sub\":";
    write_json_string(std::to_string(caller.value), payload);
    payload += ",\"typ\":\"plugin_dl\",\"plugin\":";
    write_json_string(plugin_id, payload);
    payload += fmt::format(",\"exp\":{}}}", now_unix + lifetime_minutes * 60);
    return sign_hs256_token(payload, secret);
}

std::optional<std::int64_t> verify_plugin_download_token(std::string_view secret, std::optional<std::string_view> token,
                                                         std::string_view plugin_id, std::int64_t now_unix) {
    if (!token) return std::nullopt;
    auto payload = verify_hs256_token(*token, secret, now_unix);
    if (!payload) return std::nullopt;
    boost::json::error_code ec;
    auto v = boost::json::parse(*payload, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->value().is_string()) return std::nullopt;
        return std::string(it->value().get_string());
    };
    auto sub = text("sub");
    // A missing member compares unequal too. The type keeps other tokens signed with the same
    // secret out, and the id ties a link to its one plug-in.
    if (!sub || text("typ") != "plugin_dl" || text("plugin") != plugin_id) return std::nullopt;
    std::string_view s = *sub;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // INT64_MAX has 19 digits, so longer text cannot fit. The 128-bit sum holds 19 digits without
    // overflow, and the range check below lets the negative side reach one further, to INT64_MIN.
    if (s.empty() || s.size() > 19) return std::nullopt;
    unsigned __int128 acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        acc = acc * 10 + static_cast<unsigned>(c - '0');
    }
    if (acc > (neg ? (static_cast<unsigned __int128>(1) << 63) : static_cast<unsigned __int128>(INT64_MAX)))
        return std::nullopt;
    return neg ? static_cast<std::int64_t>(-static_cast<__int128>(acc)) : static_cast<std::int64_t>(acc);
}

std::optional<std::vector<ManifestFile>> hash_plugin_files(const fs::path& unpacked) {
    std::vector<std::pair<std::string, fs::path>> files;
    if (!walk(unpacked, unpacked, files)) return std::nullopt;
    // Directory order is unspecified; sorting gives the same manifest for the same files.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ManifestFile> out;
    for (auto& [rel, full] : files) {
        std::uint64_t size = 0;
        auto digest = sha256_file(full, size);
        if (!digest) return std::nullopt;
        out.push_back({std::move(rel), std::move(*digest), size});
    }
    return out;
}

std::optional<fs::path> resolve_update_file(const fs::path& unpacked, std::string_view path) {
    auto p = utf8::trim(path);
    if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos ||
        p.find('\0') != std::string_view::npos)
        return std::nullopt;
    // "a//b", "css/" and "a/../b" are all refused here, the first two for an empty part.
    for (std::size_t i = 0;;) {
        auto j = p.find('/', i);
        auto part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    std::error_code ec;
    auto root = fs::canonical(unpacked, ec);
    if (ec) return std::nullopt;
    auto target = fs::canonical(unpacked / std::string(p), ec);
    if (ec) return std::nullopt;
    // Compared by whole path parts after links are resolved, so a link leading out of the folder
    // fails, and "/d/plug2/x" does not count as inside "/d/plug" as it would with a text prefix.
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t) return std::nullopt;
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    return target;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = read_whole_file(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return text;
}

}  // namespace pagelark::services::plugins
