/*
 * Packs one user's library into a zip and gives back the finished file with its counts, or an
 * error text. Members are first queued in the archive; libzip reads and compresses them when
 * zip_close runs, so queued texts and source files must last until then. Notes, categories,
 * settings and data sections come from memory, e-books and assets from disk, and the manifest goes
 * in last because it carries the counts gathered on the way. An early return discards the open
 * archive before its work folder goes away.
 */
#include "services/backup/package_writer.hpp"

#include <boost/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/utf8.hpp"
#include "services/backup/package_category.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/package_note.hpp"
#include "services/backup/yaml_value.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::backup {

namespace {

// A category as the package writes it.
struct PackageCategory : PackageCategoryHead {
    boost::json::value config;  // null unless the stored text is an object
    PackageSeconds created_at;
};
PAGELARK_DERIVED_RECORD(PackageCategory, PackageCategoryHead, config, created_at)

PackageCategory package_category(const CategoryRow& c) {
    PackageCategory out{package_category_head(c), nullptr, package_category_created(c)};
    // A text that does not parse is treated like an absent one, so a single bad config does not
    // stop the backup.
    if (c.config && !c.config->empty())
        if (auto config = parse_package_json(*c.config); config && config->is_object()) out.config = std::move(*config);
    return out;
}

}  // namespace

std::string write_categories_member(const std::vector<CategoryRow>& categories) {
    std::vector<PackageCategory> out;
    out.reserve(categories.size());
    for (const auto& c : categories) out.push_back(package_category(c));
    return record_text<record_style::indented>(out);
}

std::variant<fs::path, std::string> resolve_ebook_file_path(const fs::path& ebook_root, UserId owner,
                                                            const PyValue& ebook) {
    static const std::string kNotFound = "404: Ebook file not found";
    if (!ebook.is_obj()) return kNotFound;
    const PyValue* sha = ebook.find("sha256");
    const PyValue* format = ebook.find("format");
    if (!sha || !sha->is_str() || !format || !format->is_str()) return kNotFound;
    const std::string& hex = sha->as_str();
    // The digest becomes part of a path, so exactly 64 lowercase hex digits pass. That keeps out
    // separators and "..", and upper-case digests are refused too.
    if (hex.size() != 64 ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return kNotFound;
    // The format also ends up in the path, which is why it has to be one of the listed ones.
    if (std::find(kEbookFormats.begin(), kEbookFormats.end(), format->as_str()) == kEbookFormats.end())
        return kNotFound;
    // For owner 7 this is <root>/7/<sha256>.<format>. Whether the file exists is left to the
    // caller to test.
    return ebook_root / std::to_string(owner.value) / (hex + "." + format->as_str());
}

// Appends the files of a folder before those of its subfolders, in whatever order the system lists
// them. A caller that needs a stable order has to sort the result.
std::optional<std::string> collect_files_recursive(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec.message();
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // symlink_status describes the link itself, not its target, so a link matches neither test
        // below and is left out. Following links could lead out of the folder or round in a
        // circle.
        auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_regular_file(st))
            out.push_back(it->path());
        else if (fs::is_directory(st))
            subdirs.push_back(it->path());
    }
    // The nested call's error text is dropped here: a subfolder that cannot be listed adds nothing
    // and the walk goes on.
    for (const auto& sub : subdirs) collect_files_recursive(sub, out);
    return std::nullopt;
}

namespace {

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

// Owns the open archive together with the texts queued in it. Until release() is called,
// destruction discards the archive without writing it.
class Archive {
public:
    Archive(zip_t* z) : z_(z) {}

    // The text is kept alive by the archive until it is closed.
    bool add_text(const std::string& name, std::string text) {
        // Each string gets its own heap object because libzip keeps a raw pointer to its
        // characters. A short string holds its characters inside the object itself, so storing
        // strings directly in the vector would move them when it grows.
        texts_.push_back(std::make_unique<std::string>(std::move(text)));
        const std::string& kept = *texts_.back();
        // The last argument 0 tells libzip not to free the buffer, which stays with texts_.
        zip_source_t* src = zip_source_buffer(z_.get(), kept.data(), kept.size(), 0);
        return src && add(name, src);
    }
    bool add_file(const std::string& name, const fs::path& path) {
        // Start 0 and length -1 take the whole file. Its contents are read while the archive is
        // being closed, not loaded here.
        zip_source_t* src = zip_source_file(z_.get(), path.c_str(), 0, -1);
        return src && add(name, src);
    }
    zip_t* get() { return z_.get(); }
    zip_t* release() { return z_.release(); }

private:
    // Texts and files both pass through here, so all members of a package get the same compression
    // level and file mode.
    bool add(const std::string& name, zip_source_t* src) {
        return add_zip_member(z_.get(), name, src, kDeflateLevel, kMemberUnixMode);
    }

    std::unique_ptr<zip_t, ZipDiscard> z_;
    std::vector<std::unique_ptr<std::string>> texts_;
};

struct ManifestUser {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(ManifestUser, id, username, nickname)

struct Manifest {
    std::string_view app = kManifestApp;
    std::string_view kind = kManifestKind;
    std::int64_t format_version = kManifestFormatVersion;
    std::string exported_at;
    ManifestUser user;
    CountList counts;
};
PAGELARK_RECORD(Manifest, app, kind, format_version, exported_at, user, counts)

std::string write_manifest(const BackupManifestUser& user, const CountList& counts, WallTime now) {
    Manifest m;
    m.exported_at = format_datetime(now);
    m.user = {user.id, user.username, user.nickname};
    m.counts = counts;
    return record_text<record_style::indented>(m);
}

}  // namespace

std::variant<fs::path, std::string> make_work_dir(const fs::path& base, std::string_view prefix) {
    std::error_code ec;
    fs::path root = base.empty() ? fs::temp_directory_path(ec) : base;
    if (ec) return ec.message();
    // A folder that is already there is no error, so the same base can serve many runs.
    fs::create_directories(root, ec);
    if (ec) return ec.message();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and the name it picked
    // is read back from there. It creates the folder with access for its owner alone.
    std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return std::error_code(errno, std::generic_category()).message();
    return fs::path(pattern);
}

// Takes its input by value because it consumes it: note contents are dropped once rendered and
// section bytes are moved into the archive.
std::variant<BackupPacket, std::string> write_user_backup_packet(BackupPacketInput input) {
    auto dir = make_work_dir(input.work_dir, "pagelark-package");
    if (auto* err = std::get_if<std::string>(&dir)) return *err;
    BackupPacket packet;
    // From here the packet owns the folder, so each error return below also removes it.
    packet.file = PackageFile(std::get<fs::path>(dir));
    const fs::path zip_path = packet.file.path();

    auto opened = open_zip(zip_path, ZIP_CREATE | ZIP_EXCL);
    if (auto* err = std::get_if<std::string>(&opened)) return std::move(*err);
    // Declared after the packet and therefore destroyed before it: on an error the archive is
    // closed off while its folder still exists.
    Archive archive(std::get<zip_t*>(opened));
    auto failed = [&] { return zip_error_text(archive.get()); };

    // Notes: live ones first, then the trash, each in the given order. The
    // rendered text replaces the row's content so a note is held only once.
    std::unordered_set<std::string> taken;
    // Two passes over the same rows share one set of taken paths. With notes 1 (live), 2 (trashed)
    // and 3 (live) the members are queued as 1, 3, 2.
    for (bool trash : {false, true}) {
        for (auto& note : input.notes) {
            if (note.deleted_at.has_value() != trash) continue;
            std::string path =
                unique_note_member_path(trash ? kTrashFolder : kNotesFolder, NoteId{note.id}, note.title, taken);
            auto names = input.category_names.find(note.id);
            static const std::vector<std::string> kNone;
            std::string text =
                render_note_markdown(note, names == input.category_names.end() ? kNone : names->second, trash);
            note.content.reset();
            if (!archive.add_text(path, std::move(text))) return failed();
            ++(trash ? packet.trashed : packet.notes);
        }
    }

    if (!archive.add_text(std::string(kCategoriesMember), write_categories_member(input.categories))) return failed();
    packet.categories = static_cast<std::int64_t>(input.categories.size());
    // Unset settings are written as an empty object, so the member is present in each package.
    if (!archive.add_text(std::string(kSettingsMember), input.settings.value_or("{}"))) return failed();
    for (auto& [name, bytes] : input.sections.sections)
        if (!archive.add_text(name, std::move(bytes))) return failed();

    // E-books named by any note, live or trashed, ascending id.
    std::vector<std::pair<std::int64_t, const db::NoteRow*>> by_id;
    // These pointers refer into input.notes, which must not grow or shrink from here on.
    for (const auto& note : input.notes) by_id.emplace_back(note.id, &note);
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Two notes that name the same book give the same path, and the set adds that file once. A
    // second member of the same name would be refused by libzip.
    std::set<fs::path> ebooks;
    for (const auto& [id, note] : by_id) {
        if (!note->properties) continue;
        // Properties that do not parse, or are no object, count as having no e-book. An "ebook"
        // value that is set but unusable fails the whole run further down.
        auto props = parse_py_json(*note->properties);
        if (!props.ok() || !props.value.is_obj()) continue;
        const PyValue* ebook = props.value.find("ebook");
        if (!json_value_truthy(ebook)) continue;
        auto path = resolve_ebook_file_path(input.ebook_root, UserId{input.user.id}, *ebook);
        if (auto* err = std::get_if<std::string>(&path)) return *err;
        std::error_code ec;
        const auto& file = std::get<fs::path>(path);
        // A missing book stops the backup here, because a restore refuses a package in which a
        // note's e-book is absent.
        if (!fs::is_regular_file(file, ec)) return "Missing ebook file for book " + std::to_string(id);
        ebooks.insert(file);
    }
    // Tests the file again just before queueing it, since it may have vanished or changed its type
    // after it was found.
    auto add_source_file = [&](const std::string& name, const fs::path& file) -> std::optional<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return ec ? ec.message() : std::string("not a regular file");
        if (!archive.add_file(name, file)) return failed();
        return std::nullopt;
    };
    for (const auto& file : ebooks) {
        std::string name = std::string(kEbooksFolder) + "/" + utf8::lossy(file.filename().string());
        if (auto err = add_source_file(name, file)) return *err;
    }

    if (input.include_assets) {
        fs::path folder = input.upload_root / "users" / std::to_string(input.user.id);
        std::vector<fs::path> files;
        // A folder that cannot be listed, such as one that does not exist, leaves the list empty,
        // and the package then has no assets.
        collect_files_recursive(folder, files);
        // Sorting makes the order of members independent of how the file system lists them.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // Works on the path text alone. The asset "users/7/img/a.png" becomes "img/a.png", so
            // the user's id does not appear in the member name.
            fs::path rel = file.lexically_relative(folder);
            if (rel.empty() || *rel.begin() == "..") return std::string("prefix not found");
            std::string name = utf8::lossy(rel.generic_string());
            std::replace(name.begin(), name.end(), '\\', '/');
            if (auto err = add_source_file(std::string(kAssetsFolder) + "/" + name, file)) return *err;
            ++packet.assets;
        }
    }

    packet.counts.set("notes", packet.notes);
    packet.counts.set("trashed_notes", packet.trashed);
    packet.counts.set("categories", packet.categories);
    // Collections are categories of one kind, so they are counted here and within "categories" as
    // well.
    packet.counts.set("collections", static_cast<std::int64_t>(std::count_if(
                                         input.categories.begin(), input.categories.end(),
                                         [](const CategoryRow& c) { return c.kind == "collection"; })));
    packet.counts.set("assets", packet.assets);
    merge_missing_counts(packet.counts, input.sections.counts);

    WallTime now = input.clock ? now_cst(*input.clock) : to_cst(std::chrono::system_clock::now());
    if (!archive.add_text(std::string(kManifestMember), write_manifest(input.user, packet.counts, now)))
        return failed();

    ArchiveSizeWatch watch{packet.file.dir(), input.max_bytes};
    // Has to be registered before zip_close, and the watch has to outlive that call because libzip
    // keeps its address.
    watch_archive_size(archive.get(), watch);
    // The real work happens here: sources are read, compressed and written out, so a file that
    // became unreadable since it was queued shows up as a failure at this point.
    if (zip_close(archive.get()) != 0) {
        // A cancelled close fails like any other; the flag tells the size limit apart from a real
        // error.
        if (watch.exceeded) return std::string(kPackageTooLargeMessage);
        return failed();
    }
    archive.release();  // closed: zip_close freed it
    std::error_code ec;
    packet.size = fs::file_size(zip_path, ec);
    if (ec) return ec.message();
    // The watch samples only now and then while writing, so the finished size is checked once
    // more.
    if (packet.size > input.max_bytes) return std::string(kPackageTooLargeMessage);
    return packet;
}

// Answers whether the close should be cancelled. Once set, exceeded is not cleared again.
bool ArchiveSizeWatch::over() {
    // Listing the folder at each progress call would be wasteful, so calls 8, 16, 24 and so on
    // look and the others answer false.
    if (++calls % 8 != 0) return false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        auto size = it->file_size(sec);
        if (!sec && size > max_bytes) exceeded = true;
    }
    return exceeded;
}

void watch_archive_size(zip_t* archive, ArchiveSizeWatch& watch) {
    // The lambda captures nothing so that it can serve as a C callback; the watch reaches it
    // through ud. A result of 1 cancels the close, and the nullptr means libzip has nothing to
    // free.
    zip_register_cancel_callback_with_state(
        archive, [](zip_t*, void* ud) { return static_cast<ArchiveSizeWatch*>(ud)->over() ? 1 : 0; }, nullptr,
        &watch);
}

bool add_zip_member(zip* archive, const std::string& name, zip_source* source, int level,
                    std::optional<std::uint32_t> unix_mode) {
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip takes over the source only when the add succeeds, so a refused one must be freed
        // here.
        zip_source_free(source);
        return false;
    }
    auto i = static_cast<zip_uint64_t>(index);
    // Steps run until one fails. The Unix mode sits in the upper 16 bits of the external
    // attributes: 0100644, which is 0x81A4, is stored as 0x81A40000.
    return zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) == 0 &&
           zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) == 0 &&
           (!unix_mode || zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *unix_mode << 16) == 0);
}

std::variant<zip*, std::string> open_zip(const fs::path& path, int flags) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), flags, &code);
    if (archive) return archive;
    // A failed open leaves no archive to ask for its error, just a code, so a temporary error
    // object turns the code into text. The text is copied before zip_error_fini releases it.
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// Discarding, unlike zip_close, writes nothing, so giving up on an archive leaves no half-built
// package.
void ZipDiscard::operator()(zip* archive) const { zip_discard(archive); }

}  // namespace pagelark::services::backup
