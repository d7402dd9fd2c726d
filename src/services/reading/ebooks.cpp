/*
 * Stores an uploaded e-book under the caller's directory, named by its content hash, and creates a
 * bookshelf note whose properties describe it; the note is later the way to stream or remove that
 * file. An upload passes the rate limit, an upload slot, the form and file checks, hashing, the
 * move to its final name and last the note, while its temporary paths collect in one vector that
 * the outermost step clears. Download and removal start from the note's properties, so a note
 * without a book object stops them before a path is built. Upload and removal take the same lock
 * on caller and hash.
 */
#include "services/reading/ebooks.hpp"

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "http/file_stream.hpp"
#include "path_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/attachments/int_params.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/reading/ebook_form.hpp"
#include "services/uploads/upload_refs.hpp"
#include "state.hpp"

namespace pagelark::services::reading {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Work on the blocking pool; a failure of the task itself (not an AppError
// it raised) is logged as the e-book thread's.
template <class F>
auto on_pool(Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
    try {
        co_return co_await rt.blocking(std::move(fn));
    } catch (const AppError&) {
        // Rethrown as it is, so a refusal raised inside the work keeps its own status and message
        // instead of turning into an internal error.
        throw;
    } catch (const std::exception& e) {
        throw internal_error(fmt::format("ebook thread: {}", e.what()));
    }
}

// The list moves into the job, which then owns its paths on the pool thread. Errors land in an
// ignored error_code, so a path that is already gone, such as a temporary file moved to its final
// name, does not stop the loop.
Task<void> remove_files(Runtime& rt, std::vector<fs::path> files) {
    if (files.empty()) co_return;
    auto job = [files = std::move(files)] {
        std::error_code ec;
        for (const auto& f : files) fs::remove(f, ec);
    };
    co_await rt.blocking(std::move(job));
}

// "/uploads/users/{id}/..." of the caller's own uploads, and nothing that
// climbs out of it.
bool own_cover_url(std::string_view url, CallerId caller) {
    // The closing slash matters: for caller 1 the prefix is "/uploads/users/1/", which
    // "/uploads/users/12/a.png" does not match.
    std::string prefix = fmt::format("/uploads/users/{}/", caller.value);
    if (url.substr(0, prefix.size()) != prefix) return false;
    // Browsers resolve "%2e%2e" like "..": the decoded form must pass too.
    std::string_view rest = url.substr(std::string_view("/uploads/").size());
    // Only "/uploads/" has been cut off, so the text tested still starts with "users/{id}/". A URL
    // that passes raw but climbs once decoded is refused.
    return check_safe_relative_path(rest).has_value() && check_safe_relative_path(percent_decode(rest)).has_value();
}

// Formats in UTC, as HTTP dates require: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills
// the local tm, so threads do not share a static buffer.
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The outer optional is empty when no live note of the caller matches; the inner one is empty when
// the note exists but its properties are NULL. load_book needs the two apart.
Task<std::optional<std::optional<std::string>>> load_book_properties(Process& state, CallerId caller,
                                                                     NoteId note) {
    co_return co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT properties FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL", note, caller);
}

// Tells two refusals apart: a missing, deleted or foreign note is "not found", while a note that
// exists without a book object is a conflict. Properties that cannot be read as an object raise an
// internal error from parse_book_properties.
Task<PyValue> load_book(Process& state, CallerId caller, NoteId note) {
    auto props = co_await load_book_properties(state, caller, note);
    if (!props) throw not_found("Book not found");
    auto book = parse_book_properties(*props);
    if (!book) throw conflict("Book needs migration; refresh the bookshelf");
    co_return std::move(*book);
}

// The book object of a note's properties, as an upload writes it (members
// in ascending order, as the sorted writer puts them).
struct BookObject {
    // create_book_note fills this struct by position, so a field added or moved here must be
    // matched there.
    std::string author;
    std::int64_t chapters = 1;
    std::string format;
    std::string name;
    // Both stay empty for the first write, because the note's id is known only after the note has
    // been created.
    std::optional<std::int64_t> server_id;
    std::optional<std::string> server_ref;
    std::string sha256;
    std::int64_t size = 0;
    std::int64_t version = 1;
};
PAGELARK_RECORD(BookObject, author, chapters, format, name, server_id, server_ref, sha256, size, version)
PAGELARK_OMIT_EMPTY(BookObject, server_id, server_ref)
struct BookProperties {
    BookObject ebook;
};
PAGELARK_RECORD(BookProperties, ebook)

struct StoredFile {
    std::string sha256;
    fs::path stored;
    // True when the same content was already stored before this upload. Another note may rely on
    // that file, so a failed upload must leave it in place.
    bool existed = false;
};

// Steps after the file is stored: the note, its book object and cover.
Task<db::NoteOut> create_book_note(AppState& state, CallerId caller, const EbookUploadForm& form,
                                   const std::string& format, const StoredFile& file) {
    std::string name = form.file_name.empty() ? std::string("book") : cut_chars(form.file_name, 240);
    NoteCreateIn in;
    in.title = form.title;
    in.content = std::string();
    in.category = std::string("bookshelf");
    in.icon = std::string("📖");
    BookProperties props{{form.author, form.chapters, format, name, std::nullopt, std::nullopt, file.sha256,
                          static_cast<std::int64_t>(form.size), 1}};
    in.properties = to_py(props);
    // The note is written in two steps: this one yields the id, and the update below writes the
    // properties again with server_id and server_ref in them.
    auto note = co_await create_note(state, caller, std::move(in));

    // The server's own references join once the note exists.
    std::string server_ref = uuid4_hex();
    props.ebook.server_id = note.id;
    props.ebook.server_ref = server_ref;
    std::string properties = record_text<record_style::sorted>(props);
    // A cover URL that fails the test does not fail the upload; the update just leaves cover_url
    // out.
    if (own_cover_url(form.cover_url, caller)) {
        co_await write_note(
            state, caller, NoteId{note.id},
            "UPDATE notes SET client_ref = ?, properties = ?, cover_url = ?, updated_at = NOW() WHERE id = ?",
            db::detail::make_params(server_ref, properties, form.cover_url, note.id));
    } else {
        co_await write_note(state, caller, NoteId{note.id},
                            "UPDATE notes SET client_ref = ?, properties = ?, updated_at = NOW() WHERE id = ?",
                            db::detail::make_params(server_ref, properties, note.id));
    }
    // Read back so that the answer shows the columns the update has just set. No row comes back if
    // the note was deleted in the meantime.
    auto row = co_await state.pool.fetch_optional<db::NoteRow>(
        fmt::format("SELECT {} FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", db::kNoteColumns),
        note.id, caller);
    if (!row) throw not_found("笔记未找到");
    co_return co_await note_out_with_categories(state, *row);
}

// Does the upload proper. Temporary paths go into the caller's vector rather than a local one, so
// upload_ebook can still remove them after any step here has thrown.
Task<db::NoteOut> upload_steps(AppState& state, EbookGates& gates, CallerId caller, http::UploadBody upload,
                                  const Event* gone, std::vector<fs::path>& spooled) {
    Runtime& rt = state.runtime;
    const fs::path dir = ebook_user_dir(state.config.paths->data_dir, caller);
    auto raw = co_await read_upload_form(rt, *state.disk_floor, upload, dir, spooled);
    EbookUploadForm form = validate_ebook_form(raw);

    std::string format = ebook_extension(form.file_name);
    // Capturing by reference works because the coroutine frame keeps form and format alive until
    // the awaited job has ended. The same holds for the lambdas below.
    auto check = [&form, &format] { return check_ebook_file(form.file, form.size, format); };
    if (auto refusal = co_await on_pool(rt, check)) throw bad_request(*refusal);
    check_ebook_store_input(format, form.size);
    // Refused before the file is stored, so no stored file is left without a note.
    if (form.title.empty()) throw internal_error("NoteCreate: title String should have at least 1 character");

    StoredFile file;
    auto hash = [&form] { return file_sha256_hex(form.file); };
    auto sha = co_await on_pool(rt, hash);
    if (!sha) throw io_error_to_internal(std::string_view("cannot read the uploaded e-book"));
    file.sha256 = *sha;
    // The name depends on content and format alone, so uploading the same bytes twice leads to one
    // path: hash H with format epub is always H.epub in the caller's directory.
    file.stored = dir / (file.sha256 + "." + format);

    // Held from the write to the note update: a removal of the same content
    // cannot unlink the file between them.
    auto hold = co_await gates.lock_file(rt, caller, file.sha256, gone);
    auto commit = [&form, &file] { return commit_ebook_temp(form.file, file.stored); };
    file.existed = co_await on_pool(rt, commit);

    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and the clean-up has to be awaited.
    std::exception_ptr failure;
    db::NoteOut note;
    try {
        note = co_await create_book_note(state, caller, form, format, file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a file this upload brought in is removed. The lock is still held here, so no other
        // upload of the same content can have begun to rely on it.
        if (!file.existed) {
            auto drop = [&file] {
                std::error_code ec;
                fs::remove(file.stored, ec);
            };
            co_await rt.blocking(drop);
        }
        std::rethrow_exception(failure);
    }
    co_return note;
}

}  // namespace

// NULL and empty properties are read as "{}" and so mean "no book", as does an "ebook" member that
// is not an object. The result is a copy, since the parsed document ends with this call.
std::optional<PyValue> parse_book_properties(const std::optional<std::string>& properties) {
    std::string_view text = properties && !properties->empty() ? std::string_view(*properties) : "{}";
    auto parsed = parse_py_json(text);
    if (!parsed.ok()) throw internal_error(fmt::format("a book note's properties are not JSON: {}", parsed.error->message()));
    if (!parsed.value.is_obj()) throw internal_error("a book note's properties are not an object");
    const PyValue* book = parsed.value.find("ebook");
    if (!book || !book->is_obj()) return std::nullopt;
    return *book;
}

Task<db::NoteOut> upload_ebook(AppState& state, EbookGates& gates, CallerId caller, http::UploadBody upload,
                                  const Event* gone) {
    // Checked first, so a refused caller never waits for or occupies an upload slot.
    check_rate_limit(*state.rate_limiter, fmt::format("ebookupload:u:{}", caller.value), 30, 600);
    // Two uploads at a time server-wide; the others wait before their bodies are read.
    auto slot = co_await gates.enter_upload(state.runtime, gone);
    std::vector<fs::path> spooled;
    std::exception_ptr failure;
    db::NoteOut out;
    try {
        // The slot taken above lives until this function returns, so it also covers the removal of
        // the temporary files.
        out = co_await upload_steps(state, gates, caller, upload, gone, spooled);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever happened, no temporary file stays behind.
    co_await remove_files(state.runtime, std::move(spooled));
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

Task<http::Response> download_ebook(Process& state, CallerId caller, NoteId note) {
    PyValue book = co_await load_book(state, caller, note);
    fs::path path = ebook_file_path(state.config.paths->data_dir, caller, book);

    struct Meta {
        bool ok = false;
        std::uint64_t size = 0;
        std::time_t mtime = 0;
    };
    auto look = [&path] {
        struct stat st {};
        Meta m;
        // A missing path and anything but a regular file, such as a directory, both leave ok false
        // and end as "not found".
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
        m.ok = true;
        m.size = static_cast<std::uint64_t>(st.st_size);
        m.mtime = st.st_mtime;
        return m;
    };
    Meta meta = co_await on_pool(state.runtime, look);
    if (!meta.ok) throw not_found("Ebook file is missing on the server");
    // The stream and the content-length header below take the same size from this one look-up, so
    // they agree.
    auto stream = std::make_shared<http::FileStream>(state.runtime, http::FileBody{path.string(), 0, meta.size});
    bool opened = true;
    try {
        // Opened before the response is built, so a file that vanished after the look-up can still
        // be answered with "not found" instead of breaking off a started body.
        co_await stream->open();
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw io_error_to_internal(e);
        opened = false;  // removed since the look-up
    }
    if (!opened) throw not_found("Ebook file is missing on the server");

    const std::string& sha = book.find("sha256")->as_str();
    const std::string& format = book.find("format")->as_str();
    http::Response res;
    res.status = 200;
    res.headers.set("cache-control", "private, no-store");
    res.headers.set("x-content-type-options", "nosniff");
    res.headers.set("content-length", std::to_string(meta.size));
    res.headers.set("content-type", "application/octet-stream");
    // The download name comes from the note's id, not from the uploaded name: note 42 in format
    // epub gives "book-42.epub".
    res.headers.set("content-disposition", fmt::format("attachment; filename=\"book-{}.{}\"", note.value, format));
    res.headers.set("last-modified", http_date(meta.mtime));
    // The content hash serves as the tag, in the quotes an ETag needs, so it changes exactly when
    // the stored content does.
    res.headers.set("etag", "\"" + sha + "\"");
    res.body = std::shared_ptr<http::BodyStream>(std::move(stream));
    co_return res;
}

// Removes only the stored file; the note and its book object stay as they are, and a later
// download reports the file as missing.
Task<EbookFileDeletedOut> delete_ebook_file(Process& state, EbookGates& gates, CallerId caller, NoteId note,
                                            const Event* gone) {
    PyValue book = co_await load_book(state, caller, note);
    const PyValue* sha = book.find("sha256");
    std::string checksum = json_value_to_front_matter_text(sha ? *sha : PyValue());

    // Held over the "still used?" test and the unlink (see upload_steps).
    auto hold = co_await gates.lock_file(state.runtime, caller, checksum, gone);
    // LIKE only narrows the candidates, with wildcards in the checksum escaped; the loop decides.
    // A note that mentions the hash outside its book object is fetched here but does not count as
    // a user of the file.
    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
        "SELECT id, properties FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id <> ? AND properties LIKE ?",
        caller, note, "%" + db::escape_like_pattern(checksum) + "%");
    bool used = false;
    for (const auto& [id, props] : rows) {
        std::string_view text = props && !props->empty() ? std::string_view(*props) : "{}";
        auto parsed = parse_py_json(text);
        if (!parsed.ok()) continue;
        if (!parsed.value.is_obj()) throw internal_error("a book note's properties are not an object");
        const PyValue* other = parsed.value.find("ebook");
        if (!other || !other->is_obj()) continue;
        const PyValue* other_sha = other->find("sha256");
        if (other_sha && other_sha->is_str() && other_sha->as_str() == checksum) used = true;
    }
    if (used) throw conflict("Other books still use this file; remove them first");
    fs::path path = ebook_file_path(state.config.paths->data_dir, caller, book);
    auto remove = [&path] { return remove_ebook_file(path); };
    // A false result means there was no file to remove, so a second removal through the same note
    // ends as "not found".
    if (!co_await on_pool(state.runtime, remove)) throw not_found("Ebook file is missing on the server");
    co_return EbookFileDeletedOut{true, note.value};
}

}  // namespace pagelark::services::reading
