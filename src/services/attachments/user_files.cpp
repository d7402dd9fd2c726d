/*
 * Builds the list of a user's stored files that exist on disk and classifies single entries of it.
 * load_user_files reads the image and attachment rows and hands them to build_user_files as a
 * blocking job, which turns rows into UserFile entries and then walks the audio, model and e-book
 * folders. Both ways go through check_safe_relative_path and stat_regular, so an entry needs an
 * accepted relative path and a regular file behind it. classify_user_file later compares one entry
 * with the scan results and touches no disk.
 */
#include "services/attachments/user_files.hpp"

#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "core/record.hpp"
#include "core/utf8.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

// Lower case and without the dot, because walk_folder lowers an extension before comparing; an
// entry with a capital letter would never match.
constexpr std::array<std::string_view, 9> kEbookExtensions = {"txt",  "fb2",  "cbz",  "azw",    "prc",
                                                              "epub", "mobi", "azw3", "plkbook"};


std::string lower_full(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// A regular file's size and time (links followed); none for anything else.
struct Stat {
    std::int64_t size;
    WallTime mtime;
};
// One stat() for the three answers (the report stats every file of a user).
std::optional<Stat> stat_regular(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds plus nanoseconds make a nanosecond count; the explicit cast is needed because a
    // system clock with a coarser tick would not take it implicitly.
    const std::chrono::system_clock::time_point mtime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return Stat{static_cast<std::int64_t>(st.st_size), to_cst(mtime)};
}

// The text after the last "." unless that "." starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz", "a." gives an empty text and ".epub" gives none.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Appends the regular files directly inside root/rel_dir, without entering subfolders; a folder
// that cannot be opened adds nothing. rel is relative to root, which is the upload root for audio
// and models but the data folder for e-books, so rel alone does not locate a file.
void walk_folder(std::vector<UserFile>& out, const fs::path& root, const std::string& rel_dir, std::string_view kind,
                 bool ebooks) {
    std::error_code ec;
    fs::directory_iterator it(root / rel_dir, ec);
    if (ec) return;
    std::vector<fs::path> paths;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        paths.push_back(it->path());
    }
    // Directory order is unspecified, hence the sort; names that differ only in case compare equal
    // and stay in the order the folder gave them.
    std::stable_sort(paths.begin(), paths.end(), path_text_lower_less);
    for (const auto& p : paths) {
        auto st = stat_regular(p);
        if (!st) continue;
        std::string name = file_name_text(p);
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
        if (ebooks) {
            auto ext = extension_of(name);
            if (!ext) continue;
            auto lower = utf8::to_lower_ascii(*ext);
            if (std::find(kEbookExtensions.begin(), kEbookExtensions.end(), lower) == kEbookExtensions.end()) continue;
        }
        std::string rel = rel_dir + "/" + name;
        if (!check_safe_relative_path(rel)) continue;
        UserFile f;
        f.rel = std::move(rel);
        // Keeps the path as listed, while name and rel went through utf8::lossy and may spell it
        // differently; open the file by abs_path.
        f.abs_path = p;
        f.name = std::move(name);
        f.kind = std::string(kind);
        f.size = st->size;
        f.created_at = st->mtime;
        out.push_back(std::move(f));
    }
}

// The meta of an image row and of a note attachment row, as their trash
// entries keep them.
struct ImageMeta {
    std::string filename;
    std::optional<std::string> path;
    std::string purpose;
    std::optional<std::string> original_name, mime_type;
    std::optional<std::int32_t> width, height;
    std::optional<std::string> content_hash;
};
PAGELARK_RECORD(ImageMeta, filename, path, purpose, original_name, mime_type, width, height, content_hash)

struct AttachmentMeta {
    std::optional<std::string> original_name, ext, mime_type, sha256;
    std::optional<std::int64_t> note_id;
};
PAGELARK_RECORD(AttachmentMeta, original_name, ext, mime_type, sha256, note_id)

}  // namespace

PyValue image_row_meta(const db::UploadedImageRow& row) {
    // The values are positional and must follow ImageMeta's field order. original_name and
    // mime_type share a type, as do width and height, so a swap would still compile.
    return to_py(ImageMeta{row.filename, row.path, row.purpose, row.original_name, row.mime_type, row.width, row.height,
                           row.content_hash});
}

std::string image_rel(const db::UploadedImageRow& row) {
    return row.path && !row.path->empty() ? *row.path : row.filename;
}

UserFile image_user_file(const db::UploadedImageRow& row, std::string rel, fs::path abs, std::int64_t size,
                         WallTime created_at) {
    UserFile f;
    f.image_id = row.id;
    f.rel = std::move(rel);
    f.abs_path = std::move(abs);
    f.name = row.original_name && !row.original_name->empty() ? *row.original_name : row.filename;
    f.meta = image_row_meta(row);
    f.kind = "image";
    f.size = size;
    f.created_at = created_at;
    return f;
}

std::string file_name_text(const fs::path& p) {
    return utf8::lossy(p.filename().string());
}

WallTime file_time_to_local(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return to_cst(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

bool path_text_lower_less(const fs::path& a, const fs::path& b) {
    return lower_full(utf8::lossy(a.string())) < lower_full(utf8::lossy(b.string()));
}

// Rows come first, images before attachments, then the three folders. The size is taken from disk,
// not from the row; the creation time is the row's, or the modification time when that is null. A
// row whose path is refused or whose file is gone is skipped silently.
std::vector<UserFile> build_user_files(const std::vector<db::UploadedImageRow>& images,
                                       const std::vector<NoteAttachmentRow>& attachments, const StorageDirs& dirs,
                                       CallerId caller) {
    std::vector<UserFile> out;
    for (const auto& row : images) {
        // The check must come before the join: operator/ drops upload_root when the right-hand
        // path is absolute.
        auto rel = check_safe_relative_path(image_rel(row));
        if (!rel) continue;
        auto abs = dirs.upload_root / *rel;
        auto st = stat_regular(abs);
        if (!st) continue;
        out.push_back(image_user_file(row, std::move(*rel), std::move(abs), st->size,
                                      row.created_at.value_or(st->mtime)));
    }
    for (const auto& row : attachments) {
        auto rel = check_safe_relative_path(row.rel_path);
        if (!rel) continue;
        auto abs = dirs.upload_root / *rel;
        auto st = stat_regular(abs);
        if (!st) continue;
        UserFile f;
        f.rel = std::move(*rel);
        // Reads abs, so it has to stay above the line that moves it away.
        f.name = row.original_name && !row.original_name->empty() ? *row.original_name : file_name_text(abs);
        f.abs_path = std::move(abs);
        f.meta = to_py(AttachmentMeta{row.original_name, row.ext, row.mime_type, row.sha256, row.note_id});
        f.kind = "file";
        f.size = st->size;
        f.created_at = row.created_at.value_or(st->mtime);
        out.push_back(std::move(f));
    }
    std::string uid = std::to_string(caller.value);
    walk_folder(out, dirs.upload_root, "users/" + uid + "/audios", "audio", false);
    walk_folder(out, dirs.upload_root, "users/" + uid + "/models", "model", false);
    walk_folder(out, dirs.data_dir, "ebooks/" + uid, "ebook", true);
    return out;
}

Task<std::vector<UserFile>> load_user_files(db::Pool& pool, const StorageDirs& dirs, CallerId caller) {
    auto images = co_await pool.fetch_all<db::UploadedImageRow>(
        "SELECT id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, "
        "created_at FROM uploaded_images WHERE user_id = ?",
        caller);
    auto attachments = co_await pool.fetch_all<NoteAttachmentRow>(
        "SELECT id, user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256, created_at FROM "
        "note_attachments WHERE user_id = ?",
        caller);
    // The two row vectors are captured by reference and live in this coroutine's frame, which must
    // outlast the job; dirs and caller are copied.
    auto job = [&images, &attachments, dirs, caller] {
        return build_user_files(images, attachments, dirs, caller);
    };
    co_return co_await pool.runtime().blocking(std::move(job));
}

std::string_view classify_user_file(const UserFile& file, const ScanResult& scan, const UploadRefs& versions) {
    // E-books are matched by file name without the last extension: "abc.epub" looks for "abc" in
    // ebook_hashes. They never come out as version_only.
    if (file.kind == "ebook") {
        std::string name = file_name_text(file.abs_path);
        auto dot = name.rfind('.');
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        return scan.ebook_hashes.contains(stem) ? "in_use" : "orphan";
    }
    // Asked before versions, so a file found in both sets is in_use.
    if (scan.refs.contains(file.rel)) return "in_use";
    if (versions.contains(file.rel)) return "version_only";
    return "orphan";
}

}  // namespace pagelark::services
