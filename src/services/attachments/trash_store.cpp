/*
 * Moves user files into a per-owner trash folder, and restores, purges or lists what is there,
 * keeping the folder and the attachment_trash table in step. Trashing inserts the trash rows
 * first, moves the files, then drops the live rows, all in one transaction. Restoring moves the
 * file first, then writes the live row and deletes the trash row in a transaction. A move can't be
 * rolled back by the database, so both paths remember what they moved and undo it when a statement
 * or the commit fails. File work runs on the runtime's blocking pool, and moves never replace an
 * existing file.
 */
#include "services/attachments/trash_store.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>

#include "core/log.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/notes/note_create.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrashMissing = "可恢复区里没有这条附件";
// Shared by the single-row fetch and the list, which both read into AttachmentTrashRow.
constexpr std::string_view kTrashColumns =
    "id, user_id, kind, rel_path, trash_path, original_name, mime_type, size, meta, deleted_at, purge_after";
// Keeps purge_after inside the DATETIME range whatever the setting says.
constexpr std::int64_t kMaxRetentionDays = 2'500'000;

// Overflows 64 bits beyond roughly 106 million days, so the caller clamps first: 2,500,000 days is
// 2.16e17 microseconds, far below the limit of about 9.2e18.
constexpr std::chrono::microseconds days_us(std::int64_t days) {
    return std::chrono::microseconds(days * 86'400'000'000LL);
}

// `from` is where the file lived before the move and `to` where it is now; move_back goes from
// `to` to `from`.
struct MovedFile {
    fs::path from;
    fs::path to;
};

// Where a file went in the trash: its path and the stored trash_path.
struct TrashPlace {
    fs::path abs;
    // Relative to the trash folder, "{owner}/{stored name}", such as "7/report.pdf".
    std::string trash_path;
};

// Blocking: the owner folder, then the first free stored name, taken by a
// move that never replaces.
std::optional<TrashPlace> move_into_trash(const StorageDirs& dirs, const UserFile& file) {
    // A path that names no owner goes to folder "0", matching the user_id 0 that build_trash_row
    // gives it.
    std::string owner = std::to_string(owner_id_from_rel(file.rel).value_or(0));
    fs::path folder = trash_folder(dirs) / owner;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    std::string name = file_name_text(file.abs_path);
    if (name.empty()) return std::nullopt;
    // Three results: none means the name is taken and the next may be tried, an empty error code
    // means the file was moved, and any other code ends the search. Trying the move itself,
    // instead of looking first, leaves no gap in which another trashing could take the name.
    auto attempt = [&](const std::string& stored) -> std::optional<std::error_code> {
        auto err = move_no_replace(file.abs_path, folder / stored);
        if (!err) return std::error_code{};
        if (err == std::errc::file_exists) return std::nullopt;  // taken: try the next name
        return err;
    };
    auto done = [&](const std::string& stored) { return TrashPlace{folder / stored, owner + "/" + stored}; };
    if (auto r = attempt(name)) return *r ? std::nullopt : std::optional(done(name));
    // For "report.pdf" the names run "report.pdf", "report_1.pdf" up to "report_999.pdf", and
    // after those a few with a uuid suffix.
    for (int i = 1; i <= 999; ++i) {
        std::string stored = numbered_name(name, std::to_string(i));
        if (auto r = attempt(stored)) return *r ? std::nullopt : std::optional(done(stored));
    }
    for (int i = 0; i < 8; ++i) {
        std::string stored = numbered_name(name, uuid_suffix());
        if (auto r = attempt(stored)) return *r ? std::nullopt : std::optional(done(stored));
    }
    // Every name tried was taken; the file is still at its old place.
    return std::nullopt;
}

// Blocking: puts moved files back where they were; logs those that cannot go.
void move_back(const std::vector<MovedFile>& moved) {
    // Undone last to first. A failure is logged and the loop goes on, so one stuck file does not
    // keep the others from returning.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (auto ec = move_no_replace(it->to, it->from))
            log::get("pagelark_backend::services::attachments")
                .error("could not move {} back to {}: {}", it->to.string(), it->from.string(), ec.message());
    }
}

// The default stands in for an absent key alone. A key that is present but null or not an integer
// gives none, so with default 0 a missing width is 0 while a null width is none.
std::optional<std::int64_t> meta_int(const PyValue& meta, std::string_view key, std::optional<std::int64_t> def) {
    const PyValue* v = meta.find(key);
    if (!v) return def;
    if (v->is_int()) return v->as_int();
    return std::nullopt;
}

// Unlike meta_int, a value of the wrong type also falls back to the default.
std::string meta_text(const PyValue& meta, std::string_view key, std::string def) {
    const PyValue* v = meta.find(key);
    if (v && v->is_str()) return v->as_str();
    return def;
}

// A stored null is kept as none, so a column that was NULL can be NULL again; an absent key or
// another type gives the default.
std::optional<std::string> meta_opt_text(const PyValue& meta, std::string_view key, std::optional<std::string> def) {
    const PyValue* v = meta.find(key);
    if (!v) return def;
    if (v->is_str()) return v->as_str();
    if (v->is_null()) return std::nullopt;
    return def;
}

// Absent text, broken JSON and JSON that is not an object all count as no meta, and the restore
// then writes no live row.
std::optional<PyValue> parse_trash_meta(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed.ok() || !parsed.value.is_obj()) return std::nullopt;
    return std::move(parsed.value);
}

// What the restore does with the files, decided on the blocking pool.
enum class RestoreFiles { Moved, CopyLost, SameFileThere, Taken };
// `outcome` means something only while `error` is empty; a failed move, for one, leaves Moved
// beside its error, so test `error` first.
struct RestoreStep {
    RestoreFiles outcome = RestoreFiles::CopyLost;
    std::error_code error;  // an I/O failure that ends the restore
};

RestoreStep restore_files(const std::optional<fs::path>& copy, const fs::path& dest) {
    RestoreStep step;
    std::error_code ec;
    if (!copy) return step;
    auto cs = fs::symlink_status(*copy, ec);
    // Only a non-directory that is not a symlink counts as the copy. symlink_status looks at the
    // link itself, so a link in the trash is never followed.
    if (ec || !fs::exists(cs) || fs::is_directory(cs) || fs::is_symlink(cs)) return step;
    // Reached from two places: when the destination is seen to exist, and when it appears between
    // that look and the move. With equal content the live file already serves, so the trash copy
    // is removed; otherwise both files stay as they are.
    auto place_taken = [&]() {
        if (same_file_content(*copy, dest)) {
            step.outcome = RestoreFiles::SameFileThere;
            step.error = remove_trash_file(*copy);
        } else {
            step.outcome = RestoreFiles::Taken;
        }
        return step;
    };
    auto ds = fs::symlink_status(dest, ec);
    if (!ec && fs::exists(ds)) return place_taken();
    // "No such file" is the expected answer for a free destination. Any other error leaves it
    // unknown whether a file is there, so the restore stops.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        step.error = ec;
        return step;
    }
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
            step.error = ec;
            return step;
        }
    }
    // The check above can be out of date by now, so the move itself must refuse to replace.
    auto err = move_no_replace(*copy, dest);
    if (err == std::errc::file_exists) return place_taken();
    step.error = err;
    step.outcome = RestoreFiles::Moved;
    return step;
}

}  // namespace

// The owner is the second path part: "users/7/attachments/a.pdf" gives 7 and "ebooks/12/b.epub"
// gives 12. Other first parts, an empty or non-digit second part and a number too large for 64
// bits give none.
std::optional<std::int64_t> owner_id_from_rel(std::string_view rel) {
    auto slash = rel.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto first = rel.substr(0, slash);
    if (first != "users" && first != "ebooks") return std::nullopt;
    auto rest = rel.substr(slash + 1);
    auto second = rest.substr(0, rest.find('/'));
    if (second.empty() || !std::all_of(second.begin(), second.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), v);
    if (ec != std::errc() || p != second.data() + second.size()) return std::nullopt;
    return v;
}

// Returns a reference into `dirs`, which must outlive its use. The kind stored in the trash row
// picks the root again on restore, so it has to be stored unchanged.
const fs::path& root_for_kind(const StorageDirs& dirs, std::string_view kind) {
    return kind == "ebook" ? dirs.data_dir : dirs.upload_root;
}

fs::path trash_folder(const StorageDirs& dirs) { return dirs.data_dir / "attachment_trash"; }

// Writes the object's pairs as "{key: value, ...}" text, which parse_trash_meta reads back on
// restore. A value that is not an object gives "{}".
std::string trash_meta_text(const PyValue& meta) {
    std::string out = "{";
    bool first = true;
    if (const auto* obj = meta.if_obj()) {
        for (const auto& [key, value] : *obj) {
            if (!first) out += ", ";
            first = false;
            write_json_string(key, out);
            out += ": ";
            out += render_json_as_yaml_value(value);
        }
    }
    out += "}";
    return out;
}

TrashRowValues build_trash_row(const UserFile& file, std::int64_t retention_days, WallTime now) {
    TrashRowValues v;
    // Cut to whole seconds before the retention is added, so the two times lie exactly the
    // retention apart: deleted at 10:00:00.7 with 30 days gives 10:00:00 and 10:00:00 thirty days
    // later.
    v.deleted_at = std::chrono::floor<std::chrono::seconds>(now);
    v.purge_after = v.deleted_at + days_us(std::clamp(retention_days, -kMaxRetentionDays, kMaxRetentionDays));
    v.user_id = owner_id_from_rel(file.rel).value_or(0);
    v.original_name = cut_chars(file.name, 255);
    if (!file.meta) {
        v.mime_type = std::string();
    } else if (file.kind == "file" || file.kind == "image") {
        const PyValue* m = file.meta->find("mime_type");
        if (m && m->is_str()) v.mime_type = m->as_str();
    } else {
        v.mime_type = std::string();
    }
    if (file.meta) v.meta = trash_meta_text(*file.meta);
    v.kind = file.kind;
    v.rel_path = file.rel;
    v.size = file.size;
    return v;
}

// Takes "7/a.pdf" and "attachment_trash/7/a.pdf" alike. Callers join the result to trash_folder,
// so a prefix left in place would double the folder name.
std::optional<std::string> trash_relative_path(std::string_view trash_path) {
    constexpr std::string_view kPrefix = "attachment_trash/";
    if (trash_path.substr(0, kPrefix.size()) == kPrefix) trash_path.remove_prefix(kPrefix.size());
    return check_safe_relative_path(trash_path);
}

std::string numbered_name(std::string_view name, std::string_view suffix) {
    std::string_view stem = name, ext;
    auto dot = name.rfind('.');
    // The suffix goes before the last dot: "a.tar.gz" with "1" becomes "a.tar_1.gz". A leading dot
    // starts no extension, so ".env" becomes ".env_1".
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string out(stem);
    out += '_';
    out += suffix;
    out += ext;
    return out;
}

StorageDirs clone_storage_dirs(const Process& state) {
    return StorageDirs{state.config.paths->upload_dir, state.config.paths->data_dir};
}

// Does not look at the owner; callers must compare user_id before they act on the row.
Task<std::optional<AttachmentTrashRow>> fetch_trash_row(Process& state, AttachmentTrashItemId item) {
    co_return co_await state.pool.fetch_optional<AttachmentTrashRow>(
        std::string("SELECT ") + std::string(kTrashColumns) + " FROM attachment_trash WHERE id = ?", item);
}

// Returns the files that were really moved. One that can't be moved is left out and keeps its live
// row, while a database error undoes the whole batch and is rethrown.
Task<std::vector<UserFile>> move_files_to_trash(Process& state, const StorageDirs& dirs,
                                                const std::vector<UserFile>& files, std::int64_t retention_days) {
    std::vector<UserFile> result;
    if (files.empty()) co_return result;
    auto tx = co_await state.pool.begin();
    // Read once, so the whole batch shares one deletion time.
    WallTime now = now_cst(state.clock);
    std::vector<std::int64_t> ids;
    ids.reserve(files.size());
    for (const auto& f : files) {
        auto v = build_trash_row(f, retention_days, now);
        // All rows go in before any file moves, so a failing insert needs no file undone.
        // trash_path starts empty because the stored name is known only after the move. ids[i]
        // belongs to files[i].
        auto r = co_await tx.execute(
            "INSERT INTO attachment_trash (user_id, kind, rel_path, trash_path, original_name, mime_type, size, meta, "
            "deleted_at, purge_after) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?)",
            v.user_id, v.kind, v.rel_path, v.original_name, v.mime_type, v.size, v.meta, v.deleted_at, v.purge_after);
        ids.push_back(static_cast<std::int64_t>(r.last_insert_id));
    }
    std::vector<MovedFile> moved;
    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const UserFile& f = files[i];
            // The references stay valid because this coroutine waits for the job to finish.
            auto job = [&dirs, &f] { return move_into_trash(dirs, f); };
            auto place = co_await state.runtime.blocking(job);
            if (!place) {
                co_await tx.execute("DELETE FROM attachment_trash WHERE id = ?", ids[i]);
                continue;
            }
            // Recorded before the next statement, so a failing UPDATE or DELETE finds this file in
            // the undo list.
            moved.push_back(MovedFile{f.abs_path, place->abs});
            co_await tx.execute("UPDATE attachment_trash SET trash_path = ? WHERE id = ?", place->trash_path, ids[i]);
            // Only "file" and "image" have a live row to drop here; for other kinds the trash row
            // and the move are all.
            if (f.kind == "file") {
                auto live = co_await tx.fetch_optional<std::int64_t>(
                    "SELECT id FROM note_attachments WHERE rel_path = ? LIMIT 1", f.rel);
                if (live) co_await tx.execute("DELETE FROM note_attachments WHERE id = ?", *live);
            } else if (f.kind == "image" && f.image_id) {
                co_await tx.execute("DELETE FROM uploaded_images WHERE id = ?", *f.image_id);
            }
            result.push_back(f);
        }
        if (result.empty())
            co_await tx.rollback();
        else
            co_await tx.commit();
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the files
        // are moved back after it.
        failure = std::current_exception();
    }
    if (failure) {
        // Before the rollback, so no live row points at a missing file.
        auto job = [&moved] { move_back(moved); };
        co_await state.runtime.blocking(job);
        std::rethrow_exception(failure);
    }
    co_return result;
}

Task<std::pair<std::string, std::string>> restore_trashed_file(Process& state, const StorageDirs& dirs,
                                                               CallerId caller, AttachmentTrashItemId item) {
    auto row = co_await fetch_trash_row(state, item);
    // Another user's item gets the same answer as one that does not exist.
    if (!row || row->user_id != caller.value) throw not_found(kTrashMissing);
    // The stored path is checked again before it is joined to a root, since the result decides
    // where a file is written.
    auto rel = check_safe_relative_path(row->rel_path);
    if (!rel) throw not_found("附件原始路径不合法，无法还原");
    fs::path dest = root_for_kind(dirs, row->kind) / *rel;
    std::optional<fs::path> copy;
    // Without a usable trash path `copy` stays empty, and restore_files reports CopyLost.
    if (auto t = trash_relative_path(row->trash_path)) copy = trash_folder(dirs) / *t;
    auto meta = parse_trash_meta(row->meta);
    std::string name = file_name_text(dest);

    auto job = [&copy, &dest] { return restore_files(copy, dest); };
    RestoreStep step = co_await state.runtime.blocking(job);
    // Both throws come before the transaction, so the trash row remains and the restore can be
    // tried again.
    if (step.error) throw io_error_to_internal(step.error);
    if (step.outcome == RestoreFiles::Taken) throw conflict("原位置已有其他文件，未覆盖还原");
    bool moved = step.outcome == RestoreFiles::Moved;
    std::int64_t size = row->size.value_or(0);

    std::exception_ptr failure;
    try {
        auto tx = co_await state.pool.begin();
        // A live row is written only when this call moved the file and the meta could be read. The
        // trash row is deleted in the other cases too.
        if (moved && meta && row->kind == "file") {
            auto existing =
                co_await tx.fetch_optional<std::int64_t>("SELECT id FROM note_attachments WHERE rel_path = ? LIMIT 1",
                                                         row->rel_path);
            // A live row that already has this rel_path is kept as it is, not updated or doubled.
            if (!existing) {
                co_await tx.execute(
                    "INSERT INTO note_attachments (user_id, note_id, rel_path, original_name, ext, mime_type, size, "
                    "sha256, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
                    caller, meta_int(*meta, "note_id", std::nullopt), row->rel_path,
                    cut_chars(meta_text(*meta, "original_name", name), 255), meta_text(*meta, "ext", ""),
                    meta_opt_text(*meta, "mime_type", std::string()), size,
                    meta_opt_text(*meta, "sha256", std::nullopt));
            }
        } else if (moved && meta && row->kind == "image") {
            std::string filename = meta_text(*meta, "filename", name);
            // Images are matched by filename, not by rel_path as files are.
            auto existing = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM uploaded_images WHERE filename = ? LIMIT 1", filename);
            if (!existing) {
                const PyValue* p = meta->find("path");
                std::string path = p && p->is_str() && !p->as_str().empty() ? p->as_str() : row->rel_path;
                // The column takes 32 bits: 800 passes through, an absent key gives 0, and a value
                // that is no integer or out of range gives NULL.
                auto dim = [&](std::string_view key) -> std::optional<std::int32_t> {
                    auto v = meta_int(*meta, key, 0);
                    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
                    return static_cast<std::int32_t>(*v);
                };
                co_await tx.execute(
                    "INSERT INTO uploaded_images (user_id, filename, path, purpose, original_name, mime_type, size, "
                    "width, height, content_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
                    caller, filename, path, meta_text(*meta, "purpose", "note"),
                    cut_chars(meta_text(*meta, "original_name", ""), 255),
                    meta_opt_text(*meta, "mime_type", std::string()), size, dim("width"), dim("height"),
                    meta_opt_text(*meta, "content_hash", std::nullopt));
            }
        }
        co_await tx.execute("DELETE FROM attachment_trash WHERE id = ?", row->id);
        co_await tx.commit();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a file moved by this call goes back; for the other outcomes nothing was put at the
        // destination.
        if (moved && copy) {
            std::vector<MovedFile> back{MovedFile{*copy, dest}};
            auto undo = [&back] { move_back(back); };
            co_await state.runtime.blocking(undo);
        }
        std::rethrow_exception(failure);
    }
    co_return std::pair{row->rel_path, row->kind};
}

Task<std::string> purge_trash_item(Process& state, const StorageDirs& dirs, CallerId caller,
                                   AttachmentTrashItemId item) {
    auto row = co_await fetch_trash_row(state, item);
    if (!row || row->user_id != caller.value) throw not_found(kTrashMissing);
    // The file goes before the row, so a failed removal leaves the row and the purge can be
    // repeated. If the stored path is unusable, just the row is deleted.
    if (auto t = trash_relative_path(row->trash_path)) {
        fs::path file = trash_folder(dirs) / *t;
        auto job = [&file] { return remove_trash_file(file); };
        auto ec = co_await state.runtime.blocking(job);
        if (ec) throw io_error_to_internal(ec);
    }
    co_await state.pool.execute("DELETE FROM attachment_trash WHERE id = ?", row->id);
    co_return row->rel_path;
}

// Started days count as whole ones, and an overdue or missing date gives 0. With 36 hours left d
// is -1.5 days; division truncates to -1, the floor makes it -2, and the answer is 2. Twelve hours
// overdue gives q = 0 and so 0.
std::int64_t trash_days_left(WallTime now, const std::optional<WallTime>& purge_after) {
    if (!purge_after) return 0;
    auto d = (now - *purge_after).count();
    constexpr std::int64_t kDay = 86'400'000'000LL;
    std::int64_t q = d / kDay;
    if (d % kDay != 0 && d < 0) --q;  // floor
    return std::max<std::int64_t>(-q, 0);
}

Task<AttachmentTrashList> list_attachment_trash(Process& state, CallerId caller) {
    check_rate_limit(*state.rate_limiter, "attachtrash:u:" + std::to_string(caller.value), 60, 600);
    auto rows = co_await state.pool.fetch_all<AttachmentTrashRow>(
        std::string("SELECT ") + std::string(kTrashColumns) +
            " FROM attachment_trash WHERE user_id = ? ORDER BY deleted_at DESC",
        caller);
    // One reading for the whole list, so all items count their days from the same moment.
    WallTime now = now_cst(state.clock);
    AttachmentTrashList out;
    out.retention_days = state.config.attachments->attachment_trash_retention_days;
    out.items.reserve(rows.size());
    for (auto& r : rows) {
        // A row without a size adds 0 to the total and is listed with size 0.
        out.total_bytes += r.size.value_or(0);
        out.items.push_back({r.id, std::move(r.kind), std::move(r.original_name).value_or(""), std::move(r.rel_path),
                             r.size.value_or(0), std::move(r.mime_type).value_or(""), r.deleted_at, r.purge_after,
                             trash_days_left(now, r.purge_after)});
    }
    co_return out;
}

Task<TrashPurged> purge_attachment_trash_item(Process& state, CallerId caller, AttachmentTrashItemId item) {
    auto dirs = clone_storage_dirs(state);
    auto rel = co_await purge_trash_item(state, dirs, caller, item);
    co_return TrashPurged{std::move(rel)};
}

Task<TrashRestored> restore_attachment_trash_item(Process& state, CallerId caller, AttachmentTrashItemId item) {
    // Held in this coroutine's frame, because the call below takes it by reference and suspends.
    auto dirs = clone_storage_dirs(state);
    auto [rel, kind] = co_await restore_trashed_file(state, dirs, caller, item);
    co_return TrashRestored{std::move(rel), std::move(kind)};
}

}  // namespace pagelark::services
