/*
 * Recognises backup packages by file name, reads them as zip archives and works out which files a
 * restore needs. A name yields a kind and a stamp, and the stamp gives the order in time. Metadata
 * is layered, with the manifest inside a package outranking the one in the backup directory, and
 * the file name or file system filling gaps. PackageCatalog takes one snapshot of all packages and
 * modes, from which chains are computed without opening the archives again.
 */
#include "services/accounts/crypto.hpp"
#include "services/server_backup/packages.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>

#include "core/utf8.hpp"
#include "error.hpp"
#include "services/server_backup/backup_files.hpp"

namespace pagelark::services::server_backup {

namespace {

bool is_label_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string zip_error_text(zip_error_t* err) {
    // A damaged entry gets this fixed text; other errors use libzip's own wording.
    if (zip_error_code_zip(err) == ZIP_ER_CRC) return "Invalid checksum";
    return zip_error_strerror(err);
}

// Used when no manifest states a mode. Only a daily name means incremental; an unrecognised name
// counts as full.
std::string package_mode_default(std::string_view name) {
    auto kind = parse_backup_kind(name);
    return kind && kind->kind == "daily" ? "incremental" : "full";
}

}  // namespace

std::optional<BackupKind> parse_backup_kind(std::string_view name) {
    if (!name.starts_with(kPackagePrefix) || !name.ends_with(".zip")) return std::nullopt;
    // What lies between the prefix and ".zip", for example "daily-20240102-030405".
    std::string_view rest = name.substr(kPackagePrefix.size(), name.size() - kPackagePrefix.size() - 4);
    auto stamped = [](std::string_view tail, std::string_view lead) -> std::optional<std::string_view> {
        if (!tail.starts_with(lead)) return std::nullopt;
        return tail.substr(lead.size());
    };
    if (auto s = stamped(rest, "daily-"); s && is_file_stamp(*s)) return BackupKind{"daily", std::nullopt};
    if (auto s = stamped(rest, "weekly-"); s && is_file_stamp(*s)) return BackupKind{"weekly", std::nullopt};
    if (auto s = stamped(rest, "backup-")) {
        // A stamp straight after "backup-", with no label, marks the legacy form.
        if (is_file_stamp(*s)) return BackupKind{"legacy", std::nullopt};
        // The stamp is taken from the end, so a label may contain dashes itself.
        // "pre-20240102-030405" has 19 characters: index 3 is the dash, the last 15 are the stamp
        // and "pre" is the label. More than 16 characters means the label is never empty.
        if (s->size() > 16 && (*s)[s->size() - 16] == '-' && is_file_stamp(s->substr(s->size() - 15))) {
            std::string_view label = s->substr(0, s->size() - 16);
            if (std::all_of(label.begin(), label.end(), is_label_char))
                return BackupKind{"manual", std::string(label)};
        }
    }
    return std::nullopt;
}

bool is_file_stamp(std::string_view t) {
    // The length is tested first, so index 8 is in range. The form is eight digits, a dash and six
    // digits; whether they make a real date is not checked.
    if (t.size() != 15 || t[8] != '-') return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (t[i] < '0' || t[i] > '9')) return false;
    return true;
}

// Returns an empty string when the name does not end in a stamp, and such a name sorts before
// every stamped one.
std::string stamp_from_name(std::string_view name) {
    if (name.ends_with(".zip")) name.remove_suffix(4);
    if (name.size() < 15) return {};
    auto tail = name.substr(name.size() - 15);
    return is_file_stamp(tail) ? std::string(tail) : std::string();
}

bool package_order_less(const fs::path& a, const fs::path& b) {
    auto na = file_name_text(a), nb = file_name_text(b);
    auto sa = stamp_from_name(na), sb = stamp_from_name(nb);
    // Stamps have a fixed width, so comparing them as text follows time. Comparing whole names
    // would group the packages by kind instead.
    if (sa != sb) return sa < sb;
    return na < nb;
}

bool file_name_less(const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); }

std::vector<fs::path> list_backup_packages(const fs::path& backups) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(backups, ec);
    if (ec) return out;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // The entry has its own error code, so one that cannot be examined is skipped without
        // ending the listing.
        if (!it->is_regular_file(sec) || sec) continue;
        auto name = it->path().filename().native();
        if (!utf8::is_valid(name) || !parse_backup_kind(name)) continue;
        out.push_back(it->path());
    }
    // The swapped arguments turn the order round: newest first.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return package_order_less(b, a); });
    return out;
}

// Tests the name before building any path, so the result names an entry directly in the backup
// directory. A bad name, a missing file and a directory all end in not_found.
fs::path resolve_backup_file(const fs::path& data_dir, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || !parse_backup_kind(name))
        throw not_found("备份文件名无效");
    fs::path path = backups_dir(data_dir) / std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw not_found("备份文件不存在");
    return path;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Finishes the digest, so it can be called once and no update may follow it.
std::string Sha256Stream::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---------------------------------------------------------------- zip

std::variant<ZipArchive, std::string> ZipArchive::open(const fs::path& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        // A failed open leaves no archive to ask, so the error is built from the code alone. The
        // text is copied out before zip_error_fini releases it.
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        return text;
    }
    return ZipArchive(z);
}

// The source is left null, so its destructor does not discard the same archive a second time.
ZipArchive::ZipArchive(ZipArchive&& o) noexcept : z_(std::exchange(o.z_, nullptr)) {}
ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
    if (this != &o) {
        if (z_) zip_discard(z_);
        z_ = std::exchange(o.z_, nullptr);
    }
    return *this;
}
ZipArchive::~ZipArchive() {
    if (z_) zip_discard(z_);
}

std::uint64_t ZipArchive::size() const {
    // libzip reports a null archive as -1; it is treated as having no entries.
    auto n = zip_get_num_entries(z_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> ZipArchive::name(std::uint64_t i) const {
    // Raw names come back as stored, without conversion; locate uses the same flag, so the two
    // agree on the bytes.
    const char* n = zip_get_name(z_, i, ZIP_FL_ENC_RAW);
    if (!n) return std::nullopt;
    return std::string(n);
}

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
    // Entry names are C strings: one with a NUL names no entry, not its prefix.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto i = zip_name_locate(z_, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

// Returns nullopt on success and the error text on failure. An error, a bad checksum for instance,
// can appear after chunks have reached the sink, so what the sink gathered counts only on success.
// Each chunk is a view into a buffer that the next round overwrites.
std::optional<std::string> ZipArchive::read(std::uint64_t i, const std::function<void(std::string_view)>& sink) const {
    zip_file_t* f = zip_fopen_index(z_, i, 0);
    if (!f) return zip_error_text(zip_get_error(z_));
    std::string buf(256 * 1024, '\0');
    std::optional<std::string> failure;
    while (true) {
        auto n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            failure = zip_error_text(zip_file_get_error(f));
            break;
        }
        if (n == 0) break;
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    zip_fclose(f);
    return failure;
}

std::optional<std::string> ZipArchive::read_whole(std::uint64_t i, std::uint64_t max_bytes) const {
    std::string out;
    bool too_big = false;
    auto err = read(i, [&](std::string_view chunk) {
        // Counts the bytes actually unpacked, not a size the archive declares. The sink cannot
        // stop the read, so after the limit it merely ignores the rest; exactly max_bytes is still
        // accepted.
        if (too_big || out.size() + chunk.size() > max_bytes) {
            too_big = true;
            return;
        }
        out.append(chunk);
    });
    if (err || too_big) return std::nullopt;
    return out;
}

// A package that does not open, a missing entry, a read error and an entry over the size limit all
// give nullopt.
std::optional<std::string> read_zip_entry_bytes(const fs::path& package, std::string_view entry) {
    auto opened = ZipArchive::open(package);
    auto* zip = std::get_if<ZipArchive>(&opened);
    if (!zip) return std::nullopt;
    auto i = zip->locate(entry);
    if (!i) return std::nullopt;
    return zip->read_whole(*i, kMaxJsonFileBytes);
}

std::optional<PyValue> read_zip_json_entry(const fs::path& package, std::string_view entry) {
    auto bytes = read_zip_entry_bytes(package, entry);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    auto parsed = parse_py_json(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value);
}

// Gives an empty list when the index is missing or is not an object, and drops members that are
// not objects themselves.
std::vector<std::pair<std::string, PyValue>> read_files_index(const fs::path& package) {
    std::vector<std::pair<std::string, PyValue>> out;
    auto v = read_zip_json_entry(package, kFilesIndexEntry);
    if (!v || !v->is_obj()) return out;
    for (auto& [k, m] : v->as_obj())
        if (m.is_obj()) out.emplace_back(k, std::move(m));
    return out;
}

// A trailing backslash counts too, as some tools write it as the separator.
bool is_folder_entry(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::vector<std::string> list_zip_file_names(const fs::path& package) {
    std::vector<std::string> out;
    auto opened = ZipArchive::open(package);
    auto* zip = std::get_if<ZipArchive>(&opened);
    if (!zip) return out;
    for (std::uint64_t i = 0, n = zip->size(); i < n; ++i) {
        auto name = zip->name(i);
        if (name && !is_folder_entry(*name)) out.push_back(std::move(*name));
    }
    return out;
}


std::optional<std::string> sha256_file_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256Stream sha;
    std::string buf(1 << 20, '\0');
    // The last, partial read already puts the stream in a failed state, but its bytes are hashed
    // before the condition is tested again.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // A read error gives no hash rather than the hash of a truncated file.
    if (in.bad()) return std::nullopt;
    return sha.hex();
}


void merge_json_object(PyValue& target, const PyValue& value) {
    const auto* obj = value.if_obj();
    if (!obj) return;
    for (const auto& [k, v] : *obj) {
        // A null does not erase a value found earlier, and "file" stays the name on disk whatever
        // the manifest says.
        if (v.is_null() || k == "file") continue;
        target.set(k, v);
    }
}

void set_json_default(PyValue& target, std::string_view key, PyValue value) {
    if (!target.find(key)) target.append(std::string(key), std::move(value));
}

// Starts with what the name tells, then lets the manifest entry and after it the package's inner
// manifest overwrite it. File system values only fill keys still missing, so a stored created_at
// wins over the modification time.
PyValue read_backup_package_info(const fs::path& package, const std::vector<PyValue>& manifest) {
    std::string name = file_name_text(package);
    auto kind = parse_backup_kind(name);
    PyValue info = make_py_object({
        {"file", name},
        {"mode", kind ? kind->kind : std::string("manual")},
        {"label", kind && kind->label ? PyValue(*kind->label) : PyValue()},
        {"format", 1},
    });
    for (const auto& e : manifest) {
        if (e.is_obj() && manifest_entry_name(e) == name && e.find("file") && e.find("file")->is_str()) {
            merge_json_object(info, e);
            break;
        }
    }
    if (auto inner = read_zip_json_entry(package, kPackageManifestEntry); inner && inner->is_obj())
        merge_json_object(info, *inner);
    // Read after both merges because either may have changed the mode, and the default for
    // uploads_mode depends on it.
    const PyValue* mode = info.find("mode");
    bool daily = mode && mode->is_str() && mode->as_str() == "daily";
    set_json_default(info, "uploads_mode", daily ? "incremental" : "full");
    struct stat st {};
    if (::stat(package.c_str(), &st) == 0) {
        set_json_default(info, "size_bytes", static_cast<std::int64_t>(st.st_size));
        std::time_t t = st.st_mtime;
        std::tm local {};
        ::localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
        set_json_default(info, "created_at", std::string(buf));
    } else {
        // The keys are still set, as null, so readers find them even when the file cannot be
        // examined.
        set_json_default(info, "size_bytes", PyValue());
        set_json_default(info, "created_at", PyValue());
    }
    return info;
}

// ---------------------------------------------------------------- chains

PackageCatalog PackageCatalog::load(const fs::path& backups, const std::optional<fs::path>& also) {
    // `also` joins only the oldest-first list used for chains, not newest_first_, and only if no
    // listed package has the same file name.
    PackageCatalog c;
    c.newest_first_ = list_backup_packages(backups);
    std::vector<fs::path> all = c.newest_first_;
    if (also) {
        auto wanted = also->filename();
        if (std::none_of(all.begin(), all.end(), [&](const fs::path& p) { return p.filename() == wanted; }))
            all.push_back(*also);
    }
    std::sort(all.begin(), all.end(), package_order_less);
    // Holds pointers into `manifest`, which must therefore stay unchanged while the map is in use.
    std::map<std::string, const PyValue*> by_name;
    auto manifest = read_backup_manifest(backups);
    for (const auto& e : manifest) {
        const PyValue* f = e.find("file");
        if (e.is_obj() && f && f->is_str()) by_name[f->as_str()] = &e;
    }
    for (auto& p : all) {
        std::string name = file_name_text(p);
        std::optional<std::string> mode;
        // The mode inside the package comes first, then the manifest entry, then the default for
        // the name. The archives are opened here, once per package, which makes loading the costly
        // step.
        if (auto inner = read_zip_json_entry(p, kPackageManifestEntry); inner && inner->is_obj()) {
            if (const PyValue* m = inner->find("uploads_mode"); m && m->is_str()) mode = m->as_str();
        }
        if (!mode) {
            auto it = by_name.find(name);
            if (it != by_name.end())
                if (const PyValue* m = it->second->find("uploads_mode"); m && m->is_str()) mode = m->as_str();
        }
        c.oldest_first_.emplace_back(p, mode ? *mode : package_mode_default(name));
    }
    return c;
}

// Returns the files to restore, in order. With full packages on days 1 and 4 and increments on 2,
// 3 and 5, the chain of 3 is 1, 2, 3 and that of 5 is 4, 5. A package that is not incremental is
// its own chain.
std::optional<std::vector<fs::path>> PackageCatalog::chain_of(const fs::path& package) const {
    auto wanted = package.filename();
    auto self = std::find_if(oldest_first_.begin(), oldest_first_.end(),
                             [&](const auto& e) { return e.first.filename() == wanted; });
    std::string mode = self != oldest_first_.end() ? self->second : package_mode_default(file_name_text(package));
    if (mode != "incremental") return std::vector<fs::path>{package};
    std::string stamp = stamp_from_name(file_name_text(package));
    std::optional<fs::path> base;
    std::vector<fs::path> between;
    for (const auto& [p, m] : oldest_first_) {
        // The list is in stamp order, so the first package that is not older ends the search. The
        // strict comparison also leaves out the package itself and others with the same stamp.
        if (!(stamp_from_name(file_name_text(p)) < stamp)) break;
        if (m == "full") {
            base = p;
            // A newer full package makes the increments before it unnecessary.
            between.clear();
        } else {
            between.push_back(p);
        }
    }
    // An increment with no older full package cannot be restored; callers see it as an orphan.
    if (!base) return std::nullopt;
    std::vector<fs::path> chain{*base};
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(package);
    return chain;
}

std::optional<std::vector<fs::path>> resolve_backup_chain(const fs::path& backups, const fs::path& package) {
    // Passing the package as `also` lets its own mode be read even when it is not among the listed
    // files.
    return PackageCatalog::load(backups, package).chain_of(package);
}

BackupChainSummary summarize_backup_chains(const fs::path& backups) {
    auto catalog = PackageCatalog::load(backups);
    const auto& packages = catalog.packages();
    BackupChainSummary out;
    // One catalog serves all the chain lookups, so the archives are not opened again for each
    // package.
    for (const auto& p : packages)
        if (!catalog.chain_of(p)) out.orphans.push_back(file_name_text(p));
    // latest_chain stays empty when the newest package is an orphan.
    if (!packages.empty())
        if (auto chain = catalog.chain_of(packages.front()))
            for (const auto& p : *chain) out.latest_chain.push_back(file_name_text(p));
    out.total = static_cast<std::int64_t>(packages.size());
    const auto orphan_count = static_cast<std::int64_t>(out.orphans.size());
    // An empty directory is not ok. With ten packages and two orphans, ok is false and restorable
    // is 8.
    out.ok = out.total > 0 && orphan_count == 0;
    out.restorable = out.total - orphan_count;
    return out;
}

}  // namespace pagelark::services::server_backup
