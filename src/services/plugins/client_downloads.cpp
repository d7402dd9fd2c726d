/*
 * Finds build products on disk and turns their names and metadata into version answers. For
 * desktop installers, find_latest_installer keeps the files whose names parse_installer_name
 * accepts and picks by modification time; installer_version then adds a SHA-256 digest, asking
 * PluginCaches before hashing. A download by name must pass installer_name_is_safe before
 * installer_file joins it to the folder. For Android, the version comes from package.json and the
 * package from a walk of the build output, so the two are read independently. Missing files show
 * up as empty optionals or default values.
 */
#include "services/plugins/client_downloads.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/plugin_registry.hpp"

namespace pagelark::services::plugins {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

constexpr std::string_view kInstallerPrefix = "Pagelark_Setup_v";

// A run of decimal digits of any script starting at i; its end.
std::size_t digit_run(std::string_view s, std::size_t i) {
    // Steps by whole UTF-8 characters, so the result is a byte offset that never splits one. A
    // result equal to the starting i means no digit stood there, which parse_installer_name relies
    // on.
    while (i < s.size()) {
        char32_t cp = 0;
        auto len = utf8::next_char(s, i, cp);
        if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) break;
        i += len;
    }
    return i;
}

// Splits at the last dot, so "a.b.EXE" gives "exe". A name whose only dot comes first, such as
// ".exe", has no extension here, while one ending in a dot gives an empty string.
std::optional<std::string> lower_extension(const fs::path& p) {
    auto name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return utf8::to_lower_ascii(name.substr(dot + 1));
}

// Counts from the file clock's own epoch, which need not be 1970. That is enough for the digest
// key; a time meant for display goes through to_system.
std::int64_t mtime_ns(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<std::chrono::system_clock::time_point> to_system(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys);
}

// Reads one version part leniently: "-5" gives -5, but "3-rc", an empty part or a non-ASCII digit
// gives 0.
std::int64_t signed_part(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // Nineteen digits cover the int64 range and keep the 128-bit sum far from overflow. Longer
    // text gives 0, even when the extra digits are leading zeros.
    if (s.empty() || s.size() > 19) return 0;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // The negative side reaches one further, so "-9223372036854775808" is kept while the same
    // digits without the sign give 0.
    if (v > (neg ? (static_cast<unsigned __int128>(1) << 63) : static_cast<unsigned __int128>(INT64_MAX))) return 0;
    return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

}  // namespace

// For "Pagelark_Setup_v1.2.3_beta4.exe" the numbers span bytes 16 to 21, "_beta" follows and the
// digit run after it is "4", giving "1.2.3-beta.4". Text after the recognised part is ignored.
std::optional<InstallerName> parse_installer_name(std::string_view name) {
    if (!name.starts_with(kInstallerPrefix)) return std::nullopt;
    std::size_t start = kInstallerPrefix.size();
    std::size_t i = digit_run(name, start);
    if (i == start) return std::nullopt;
    int more = 0;
    while (more < 3 && i < name.size() && name[i] == '.') {
        auto j = digit_run(name, i + 1);
        // A dot with no digit behind it, like the one before "exe", ends the version and stays
        // outside it.
        if (j == i + 1) break;
        i = j;
        ++more;
    }
    if (more == 0) return std::nullopt;
    InstallerName out;
    std::string version(name.substr(start, i - start));
    constexpr std::string_view kBeta = "_beta";
    if (name.substr(i).starts_with(kBeta)) {
        auto d = i + kBeta.size();
        auto e = digit_run(name, d);
        if (e > d) {
            auto digits = name.substr(d, e - d);
            std::uint64_t v = 0;
            bool ok = digits.size() <= 10;
            for (char c : digits) {
                if (c < '0' || c > '9') ok = false;
                if (ok) v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (ok && v <= 0xFFFFFFFFull) out.beta_number = static_cast<std::uint32_t>(v);
        }
    }
    // Zero doubles as "no beta number", so "_beta0" is reported as a stable build with the plain
    // version.
    out.is_beta = out.beta_number != 0;
    out.version_name = out.is_beta ? fmt::format("{}-beta.{}", version, out.beta_number) : version;
    return out;
}

std::optional<InstallerBuild> find_latest_installer(const fs::path& repo_root, std::string_view channel) {
    auto dist = repo_root / "BuildExe" / "dist";
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return std::nullopt;
    // Only the dist folder itself: the download route serves nothing deeper,
    // so "latest" must never point below it.
    std::vector<InstallerBuild> found;
    fs::directory_iterator it(dist, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // Looks at the entry itself rather than a link's target, so links are skipped just as
        // installer_file refuses them. An entry whose status, time or size can't be read is passed
        // over without ending the scan.
        auto st = it->symlink_status(e2);
        if (e2 || !fs::is_regular_file(st)) continue;
        auto name = it->path().filename().string();
        if (lower_extension(it->path()) != "exe" || !utf8::is_valid(name)) continue;
        auto parsed = parse_installer_name(name);
        if (!parsed) continue;
        auto modified = it->last_write_time(e2);
        if (e2) continue;
        auto size = it->file_size(e2);
        if (e2) continue;
        found.push_back({it->path(), modified, size, parsed->is_beta});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
    // The list is newest first, so the first match wins. With a beta from Tuesday and a stable
    // build from Monday, "beta" returns Tuesday's and any other channel Monday's.
    for (const auto& b : found)
        if (channel == "beta" || !b.is_beta) return b;
    return std::nullopt;
}

std::optional<InstallerVersion> installer_version(PluginCaches& caches, const fs::path& repo_root,
                                                  std::string_view channel) {
    auto build = find_latest_installer(repo_root, channel);
    if (!build) return std::nullopt;
    auto name = build->path.filename().string();
    auto parsed = parse_installer_name(name);
    // Path, size and modification time stand in for the content: a rebuilt installer gets a new
    // key and is hashed again.
    PluginCaches::DigestKey key{utf8::lossy(build->path.string()), build->size, mtime_ns(build->modified)};
    auto digest = caches.digest_for(key);
    if (!digest) {
        std::uint64_t read = 0;
        digest = sha256_file(build->path, read);
        // Only a successful hash is stored. After a failed read the answer goes out without
        // sha256, and the next call tries again.
        if (digest) caches.store_digest(key, *digest);
    }
    InstallerVersion out{std::string(channel), build->size, name, build->is_beta, std::nullopt, std::move(digest),
                         parsed ? parsed->version_name : std::string()};
    auto sys = to_system(build->modified);
    // Times before 1970 leave published_at empty.
    if (sys && *sys >= std::chrono::system_clock::time_point{})
        out.published_at = to_cst(std::chrono::floor<std::chrono::seconds>(*sys));
    return out;
}

// Underscores and dots are encoded too: "v1_2.exe" becomes "v1%5F2%2Eexe". The unsigned char keeps
// bytes from 0x80 up at two hex digits.
std::string installer_download_location(std::string_view file_name) {
    std::string out = "/api/exe/download/";
    for (unsigned char c : file_name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool installer_name_is_safe(std::string_view name) {
    // Backslashes are refused on platforms where they are ordinary characters too, and ".."
    // anywhere in the name, as in "a..b".
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    fs::path p{std::string(name)};
    return p.filename() == p && p.has_filename();
}

// Joins the name as given, and an absolute name would replace the folder in that join, so run
// installer_name_is_safe first.
std::optional<fs::path> installer_file(const fs::path& repo_root, std::string_view name) {
    auto path = repo_root / "BuildExe" / "dist" / std::string(name);
    std::error_code ec;
    // A link is never served, even one that points at a file in the folder.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    return path;
}

// Packs three parts into one number: "1.2.3" gives 1002003 and "1.2" gives 1002000. A fourth part
// is ignored.
std::int64_t version_code_of(std::string_view version_name) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (i > version_name.size()) break;
        auto j = version_name.find('.', i);
        auto part = version_name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        parts[k] = signed_part(part);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    // Each part can be as large as an int64, so the products need 128 bits before the range checks
    // below.
    __int128 v = static_cast<__int128>(parts[0]) * 1'000'000 + static_cast<__int128>(parts[1]) * 1'000 + parts[2];
    // Saturates instead of wrapping for absurd version numbers.
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// A missing file, broken JSON or a version that isn't a string leaves the default "1.0.0", whose
// code comes out as 1000000.
FrontendVersion read_frontend_version(const fs::path& repo_root) {
    FrontendVersion out;
    auto text = read_whole_file(repo_root / "frontend" / "package.json");
    if (text) {
        bj::error_code ec;
        auto v = bj::parse(*text, ec);
        if (!ec && v.is_object()) {
            auto it = v.get_object().find("version");
            if (it != v.get_object().end() && it->value().is_string())
                out.version_name = std::string(it->value().get_string());
        }
    }
    out.version_code = version_code_of(out.version_name);
    return out;
}

// Walks the tree with an explicit stack and doesn't follow links, so a link can't cause a loop or
// lead outside. An unreadable folder ends only its own listing.
std::optional<fs::path> locate_apk_file(const fs::path& repo_root, std::uint64_t* size) {
    auto root = repo_root / "frontend" / "android" / "app" / "build" / "outputs" / "apk";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::nullopt;
    std::vector<fs::path> stack{root};
    std::optional<std::pair<fs::path, fs::file_time_type>> best;
    std::uint64_t best_size = 0;
    while (!stack.empty()) {
        auto dir = stack.back();
        stack.pop_back();
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            auto st = it->symlink_status(e2);
            if (e2 || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.push_back(it->path());
                continue;
            }
            if (!fs::is_regular_file(st) || lower_extension(it->path()) != "apk") continue;
            auto t = it->last_write_time(e2);
            if (e2) continue;
            // The strict comparison keeps the first file met when two have the same time.
            if (!best || t > best->second) {
                best.emplace(it->path(), t);
                best_size = it->file_size(e2);
            }
        }
        ec.clear();
    }
    if (!best) return std::nullopt;
    if (size) *size = best_size;
    return best->first;
}

std::string apk_download_name(const FrontendVersion& v) { return "Pagelark_v" + v.version_name + ".apk"; }

// Without a package, only file_size is empty; the name and version still come from package.json.
ApkVersion apk_version(const fs::path& repo_root) {
    auto v = read_frontend_version(repo_root);
    std::uint64_t size = 0;
    auto apk = locate_apk_file(repo_root, &size);
    return ApkVersion{apk ? std::optional(size) : std::nullopt, apk_download_name(v), v.version_code, v.version_name};
}

}  // namespace pagelark::services::plugins
