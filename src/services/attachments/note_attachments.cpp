/*
 * Stores, serves, lists, binds and deletes note attachments, keeping each file under the upload
 * root in step with its note_attachments row. Storing places the file before inserting the row and
 * removes it again if the insert fails. Opening, reading and deleting first load the row, then ask
 * can_access_attachment, which lets in the owner or someone with the needed right on the bound
 * note. Deleting locks the row, moves the file into the owner's trash folder and swaps the live
 * row for a trash row in one transaction. Listing and binding find attachments through the links
 * in a note's text.
 */
#include "services/attachments/note_attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/regex.hpp"
#include "core/time.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/notes/note_access.hpp"
#include "services/uploads/image_store.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

// "\d" is any Unicode digit.
const Regex& attachment_path_re() {
    // The first character after "attachments/" must be a letter, digit or underscore, which rules
    // out a leading dot or slash. Dots are allowed later on, so ".." needs the separate test in
    // is_attachment_rel_path.
    static const Regex p(R"(^users/\d+/attachments/[A-Za-z0-9_][A-Za-z0-9_./\-]*$)");
    return p;
}
const Regex& attachment_link_re() {
    static const Regex p(R"(/uploads/(users/\d+/attachments/[A-Za-z0-9_][A-Za-z0-9_./\-]*))");
    return p;
}

constexpr std::string_view kMissing = "附件不存在";
constexpr std::string_view kRowColumns =
    "id, user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256, created_at";

// A stored trash row's meta text.
struct TrashMeta {
    std::string ext;
    std::string mime_type;
    std::optional<std::int64_t> note_id;
    std::string original_name;
    std::optional<std::string> sha256;
};
PAGELARK_RECORD(TrashMeta, ext, mime_type, note_id, original_name, sha256)


Task<std::string> note_text(Process& state, NoteId note) {
    // The outer optional is empty when there is no live note, the inner one when its content is
    // NULL; both end up as empty text.
    auto content = co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT content FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note);
    co_return content && *content ? **content : std::string();
}

// Trash names: the stored name, then name_1 .. name_999, then six random
// digits; the move itself skips a taken name, so none is ever replaced.
std::string trash_candidate(const std::string& base, int n) {
    if (n == 0) return base;
    if (n <= 999) return base + "_" + std::to_string(n);
    return base + "_" + random_hex_prefix(6);
}

// `error` is clear after a successful move, and `name` is then the name the file was given;
// otherwise `name` is the last one tried.
struct TrashMove {
    std::string name;
    std::error_code error;
};

TrashMove move_into_trash(const fs::path& source, const fs::path& folder, const std::string& base) {
    TrashMove out;
    // n = 0 tries the plain name, 1 to 999 the numbered ones, and 1000 to 1008 are all passed as
    // 1000, giving nine random suffixes. Only a taken name leads to another try; success or any
    // other error returns at once. If every name is taken, file_exists is left in `error` for the
    // caller.
    for (int n = 0; n <= 1000 + 8; ++n) {
        out.name = trash_candidate(base, std::min(n, 1000));
        out.error = move_no_replace(source, folder / out.name);
        if (out.error != std::errc::file_exists) return out;
    }
    return out;
}

}  // namespace

std::uint64_t attachment_limit_bytes(std::int64_t max_mb) noexcept {
    std::int64_t m = std::max<std::int64_t>(max_mb, 1);
    // 8796093022207 MB is the largest whole number of megabytes whose byte count fits a signed
    // 64-bit integer; one more would be exactly 2^63. Settings below 1 have already become 1 MB,
    // or 1048576 bytes.
    if (m > 8'796'093'022'207) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::uint64_t>(m) * 1'048'576;
}

std::string attachment_too_large_message(std::uint64_t limit_bytes) {
    return "附件不能超过 " + std::to_string(limit_bytes / 1'048'576) + "MB";
}

bool is_attachment_rel_path(std::string_view path) {
    if (path.find("..") != std::string_view::npos) return false;
    bool whole = false;
    attachment_path_re().each(path, [&](const Regex::Match& m) {
        // The match must also span the entire text, so a "$" that accepts a position before a
        // final newline cannot let that newline through. Returning false ends the search after the
        // first match.
        whole = m.start() == 0 && m.end() == path.size();
        return false;
    });
    return whole;
}

std::vector<std::string> collect_attachment_paths(std::string_view text) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    attachment_link_re().each(text, [&](const Regex::Match& m) {
        // The pattern accepts dots, so a link that ends a sentence takes the full stop with it:
        // "/uploads/users/5/attachments/a.pdf." gives "users/5/attachments/a.pdf" after trimming.
        std::string_view p = m.group(text, 1);
        while (!p.empty() && std::string_view(")],.;>]").find(p.back()) != std::string_view::npos) p.remove_suffix(1);
        std::string path(p);
        // The set filters repeats while the vector keeps the order of the text, so a repeated link
        // does not count toward kMaxAttachmentPaths.
        if (seen.insert(path).second) out.push_back(std::move(path));
        return out.size() < kMaxAttachmentPaths;
    });
    return out;
}

NoteAttachmentOut note_attachment_out(const NoteAttachmentRow& r) {
    auto slash = r.rel_path.rfind('/');
    return {r.id,
            upload_url(r.rel_path),
            slash == std::string::npos ? r.rel_path : r.rel_path.substr(slash + 1),
            r.original_name.value_or(""),
            r.ext.value_or(""),
            r.mime_type.value_or(""),
            r.size,
            r.note_id,
            r.created_at};
}

// Checks existence only. Callers must still ask can_access_attachment before they reveal or change
// anything.
Task<NoteAttachmentRow> load_note_attachment(Process& state, AttachmentId attachment) {
    auto row = co_await state.pool.fetch_optional<NoteAttachmentRow>(
        "SELECT " + std::string(kRowColumns) + " FROM note_attachments WHERE id = ? LIMIT 1", attachment);
    if (!row) throw not_found(kMissing);
    co_return std::move(*row);
}

Task<bool> can_access_attachment(Process& state, const NoteAttachmentRow& row, CallerId caller,
                                 std::string_view permission) {
    // The owner needs no right on the note, even when the attachment is bound to one. An unbound
    // attachment has no note to grant access, so it is visible to its owner alone.
    if (row.user_id == caller.value) co_return true;
    if (!row.note_id) co_return false;
    bool granted = true;
    try {
        co_await check_note_access(state, caller, NoteId{*row.note_id}, permission);
    } catch (const std::exception&) {
        granted = false;  // refusals and failures alike: the file stays hidden
    }
    co_return granted;
}

Task<NoteAttachmentRow> store_note_attachment(Process& state, AttachmentToStore what, StagedFile& file) {
    AttachmentStamp t = attachment_time_stamp(state.clock);
    std::string dir_rel = attachment_dir_rel(what.caller, t);
    fs::path dir = state.config.paths->upload_dir / dir_rel;
    const std::string& ext = what.ext;
    auto job = [&dir, &file, &t, &ext] {
        // The name is passed as a callable rather than a string, so each call yields a new random
        // part under the same time stamp.
        return place_staged_file(dir, file, [&] { return "att_" + t.stamp + "_" + random_hex_prefix(8) + "." + ext; });
    };
    std::string name = co_await state.runtime.blocking(job);
    std::string rel = dir_rel + "/" + name;
    std::uint64_t inserted = 0;
    try {
        auto r = co_await state.pool.execute(
            "INSERT INTO note_attachments (user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            what.caller, what.note_id, rel, what.original_name, what.ext, attachment_mime_for_ext(what.ext),
            static_cast<std::int64_t>(file.size), file.sha256);
        inserted = r.last_insert_id;
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(dir / name, ec);  // a file without its row would only be an orphan
        throw;
    }
    // The row is read back because the database sets its id and created_at.
    auto row = co_await state.pool.fetch_optional<NoteAttachmentRow>(
        "SELECT " + std::string(kRowColumns) + " FROM note_attachments WHERE id = ? LIMIT 1",
        static_cast<std::int64_t>(inserted));
    if (!row) throw internal_error("note attachment row vanished after insert");
    co_return std::move(*row);
}

Task<std::optional<AttachmentDownload>> open_note_attachment(Process& state, CallerId caller,
                                                             AttachmentId path_attachment) {
    auto row = co_await load_note_attachment(state, path_attachment);
    if (!co_await can_access_attachment(state, row, caller, "view")) co_return std::nullopt;
    // Both tests must pass before the stored path is joined to the upload root: one demands the
    // attachment layout, the other a safe relative path.
    if (!is_attachment_rel_path(row.rel_path) || !check_safe_relative_path(row.rel_path)) co_return std::nullopt;
    fs::path file = state.config.paths->upload_dir / row.rel_path;
    auto job = [file]() -> std::optional<std::uint64_t> {
        struct stat st {};
        // lstat looks at the link itself, so a symbolic link fails S_ISREG and is answered like a
        // missing file.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto size = co_await state.runtime.blocking(job);
    if (!size) co_return std::nullopt;
    co_return AttachmentDownload{file, *size, std::move(row)};
}

Task<NoteAttachmentOut> get_note_attachment(Process& state, CallerId caller, AttachmentId attachment) {
    auto row = co_await load_note_attachment(state, attachment);
    // A refusal gives the same answer as a missing id, so the caller cannot tell that the
    // attachment exists.
    if (!co_await can_access_attachment(state, row, caller, "view")) throw not_found(kMissing);
    co_return note_attachment_out(row);
}

Task<AttachmentDeleted> delete_note_attachment(Process& state, CallerId caller,
                                               AttachmentId path_attachment) {
    check_rate_limit(*state.rate_limiter, "att_delete:u:" + std::to_string(caller.value), 60, 600);
    auto row = co_await load_note_attachment(state, path_attachment);
    if (!co_await can_access_attachment(state, row, caller, "edit")) throw not_found(kMissing);

    auto no_file_answer = [&row] { return AttachmentDeleted{AttachmentKept{row.rel_path, false}}; };
    // A stored path that could leave the upload root names no file of ours.
    std::optional<fs::path> source;
    if (check_safe_relative_path(row.rel_path)) source = state.config.paths->upload_dir / row.rel_path;
    bool regular = false;
    if (source) {
        auto job = [p = *source] {
            std::error_code ec;
            return fs::is_regular_file(p, ec);
        };
        regular = co_await state.runtime.blocking(job);
    }
    if (!regular) {
        // Without a regular file there is nothing to put in the trash, so the row is simply
        // removed and no trash row is written.
        co_await state.pool.execute("DELETE FROM note_attachments WHERE id = ?", path_attachment);
        co_return no_file_answer();
    }

    // At least one day is kept, so a setting of 0 still leaves a day for recovery; the upper bound
    // limits how far ahead purge_after can lie.
    const std::int64_t days =
        std::clamp<std::int64_t>(state.config.attachments->attachment_trash_retention_days, 1, 2'500'000);
    // The trash belongs to the attachment's owner, not to the caller: a file removed by someone
    // with edit rights on the note lands in the owner's folder and under the owner's user_id.
    const std::string owner = std::to_string(row.user_id);
    fs::path folder = state.config.paths->data_dir / "attachment_trash" / owner;
    {
        auto job = [folder] {
            std::error_code ec;
            // A folder that already exists is not an error here, so only a real failure reaches
            // the throw below.
            fs::create_directories(folder, ec);
            return ec;
        };
        if (auto ec = co_await state.runtime.blocking(job)) throw io_error_to_internal(ec);
    }

    // The live row is locked first, so a second delete of the same file waits
    // and then finds it gone.
    auto tx = co_await state.pool.begin();
    auto locked = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM note_attachments WHERE id = ? FOR UPDATE", path_attachment);
    if (!locked) co_return no_file_answer();

    std::string base = source->filename().string();
    if (base.empty()) base = "att_" + std::to_string(path_attachment.value);
    auto move_job = [src = *source, folder, base] { return move_into_trash(src, folder, base); };
    TrashMove moved = co_await state.runtime.blocking(move_job);
    if (moved.error) {
        // The file disappeared between the check above and the move. The locked row is deleted and
        // committed, and the answer is the same as when no file was found at the start.
        if (moved.error == std::errc::no_such_file_or_directory) {
            co_await tx.execute("DELETE FROM note_attachments WHERE id = ?", path_attachment);
            co_await tx.commit();
            co_return no_file_answer();
        }
        // The transaction has not been committed at this point, so the live row stays along with
        // its file.
        throw internal_error("移动附件到可恢复区失败: " + moved.error.message());
    }
    fs::path trashed = folder / moved.name;

    WallTime deleted_at = now_cst_secs(state.clock);
    WallTime purge_after = deleted_at + std::chrono::days(days);
    // The trash row has no columns for the extension or the note id, so the meta text is what
    // carries them.
    std::string meta = json::write_sorted(to_json(
        TrashMeta{row.ext.value_or(""), row.mime_type.value_or(""), row.note_id, row.original_name.value_or(""),
                  std::nullopt}));

    std::uint64_t trash_id = 0;
    // co_await is not allowed inside a catch handler, so the handler only saves the message, and
    // the file is moved back after it.
    std::optional<std::string> record_failure;
    try {
        auto r = co_await tx.execute(
            "INSERT INTO attachment_trash (user_id, kind, rel_path, trash_path, original_name, mime_type, size, meta, "
            "deleted_at, purge_after) VALUES (?, 'file', ?, ?, ?, ?, ?, ?, ?, ?)",
            row.user_id, row.rel_path, owner + "/" + moved.name, row.original_name, row.mime_type, row.size, meta,
            deleted_at, purge_after);
        trash_id = r.last_insert_id;
        // The insert and this delete share the transaction that holds the row lock, so they take
        // effect together at the commit: the attachment is recorded either as live or as trashed,
        // not both.
        co_await tx.execute("DELETE FROM note_attachments WHERE id = ?", path_attachment);
        co_await tx.commit();
    } catch (const std::exception& e) {
        record_failure = e.what();
    }
    if (record_failure) {
        // Nothing was recorded: the file goes back where its live row says it is.
        auto back = [trashed, src = *source] { (void)move_no_replace(trashed, src); };
        co_await state.runtime.blocking(back);
        throw internal_error("写入附件可恢复区失败: " + *record_failure);
    }

    co_return AttachmentTrashed{row.rel_path, days, trash_id, true};
}

Task<std::vector<NoteAttachmentOut>> list_note_attachments(Process& state, CallerId caller,
                                                           NoteId note) {
    // This comes before any read, so a caller without the view right gets the refusal and nothing
    // from the note.
    co_await check_note_access(state, caller, note, "view");
    std::string text = co_await note_text(state, note);
    auto paths = collect_attachment_paths(text);
    std::vector<NoteAttachmentRow> rows;
    // With no links in the text, the rows bound to the note are listed, whoever owns them. This
    // branch also keeps an empty IN list, which MySQL rejects, out of the query below.
    if (paths.empty()) {
        rows = co_await state.pool.fetch_all<NoteAttachmentRow>(
            "SELECT " + std::string(kRowColumns) + " FROM note_attachments WHERE note_id = ? ORDER BY created_at, id",
            note);
    } else {
        db::Params params;
        // Parameters are matched by position: the caller fills "user_id = ?" and must come before
        // the paths.
        params.emplace_back(caller);
        for (const auto& p : paths) params.emplace_back(p);
        std::string sql = "SELECT " + std::string(kRowColumns) + " FROM note_attachments WHERE user_id = ? AND " +
                          "rel_path IN (" + db::placeholders(paths.size()) + ") ORDER BY created_at, id";
        rows = co_await state.pool.fetch_all<NoteAttachmentRow>(sql, std::move(params));
    }
    std::vector<NoteAttachmentOut> out;
    std::set<std::string> seen;
    // Rows arrive oldest first, so of several rows with the same path the oldest is the one
    // listed.
    for (const auto& r : rows)
        if (seen.insert(r.rel_path).second) out.push_back(note_attachment_out(r));
    co_return out;
}

Task<AttachmentsBound> bind_note_attachments(Process& state, CallerId caller, BindIn in) {
    check_rate_limit(*state.rate_limiter, "att_bind:u:" + std::to_string(caller.value), 120, 600);
    const NoteId note{in.note_id};
    auto& given = in.paths;
    co_await check_note_access(state, caller, note, "edit");
    std::vector<std::string> paths;
    // Leaving the paths out means taking them from the note's text; an explicit empty list binds
    // nothing and returns 0.
    if (!given) {
        paths = collect_attachment_paths(co_await note_text(state, note));
    } else {
        std::set<std::string> kept;
        // Entries that are not attachment paths are dropped silently instead of failing the
        // request. The set also removes repeats and sorts, so the cap below keeps the first paths
        // in byte order, not in the order given.
        for (auto& p : *given)
            if (is_attachment_rel_path(p)) kept.insert(std::move(p));
        for (auto& p : kept) {
            if (paths.size() == kMaxAttachmentPaths) break;
            paths.push_back(p);
        }
    }
    std::uint64_t bound = 0;
    if (!paths.empty()) {
        db::Params params;
        params.emplace_back(note);
        params.emplace_back(caller);
        for (const auto& p : paths) params.emplace_back(p);
        // Only the caller's own, still unbound attachments change. One already bound to a note is
        // not taken over, and repeating the same request binds 0.
        auto r = co_await state.pool.execute(
            "UPDATE note_attachments SET note_id = ? WHERE user_id = ? AND note_id IS NULL AND rel_path IN (" +
                db::placeholders(paths.size()) + ")",
            std::move(params));
        bound = r.rows_affected;
    }
    co_return AttachmentsBound{bound, note.value};
}

}  // namespace pagelark::services
