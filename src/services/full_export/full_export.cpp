#include "services/full_export/full_export.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/export_json.hpp"
#include "core/py_format.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/package_note.hpp"
#include "services/notes/note_lookup.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::full_export {

ShareRow ShareRow::from_row(const db::Row& r) {
    ShareRow s;
    s.token = r.get<std::string>("token");
    s.note_id = r.get<std::int64_t>("note_id");
    s.is_public = r.get<std::int64_t>("is_public");
    s.view_count = r.get<std::int64_t>("view_count");
    s.like_count = r.get<std::int64_t>("like_count");
    s.created_at = r.get<std::optional<db::DateTime>>("created_at");
    return s;
}

namespace {

constexpr std::uint64_t kExportRetrySeconds = 30;

struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Entries are written at close; added texts stay alive until then, files are
// read from disk at close and never held whole.
class ExportZip {
public:
    explicit ExportZip(zip_t* z) : z_(z) {}

    bool add_text(const std::string& name, std::string text) {
        texts_.push_back(std::make_unique<std::string>(std::move(text)));
        const std::string& kept = *texts_.back();
        zip_source_t* src = zip_source_buffer(z_.get(), kept.data(), kept.size(), 0);
        return src && add(name, src);
    }
    bool add_file(const std::string& name, const fs::path& path) {
        zip_source_t* src = zip_source_file(z_.get(), path.c_str(), 0, -1);
        return src && add(name, src);
    }
    std::string error() { return zip_strerror(z_.get()); }
    void watch(backup::ArchiveSizeWatch& w) { backup::watch_archive_size(z_.get(), w); }
    // False with the error text on failure.
    bool close() {
        if (zip_close(z_.get()) != 0) return false;
        z_.release();
        return true;
    }

private:
    bool add(const std::string& name, zip_source_t* src) {
        zip_int64_t index = zip_file_add(z_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            return false;
        }
        auto i = static_cast<zip_uint64_t>(index);
        // Level 0 is the deflate default; the zip epoch keeps archives free of a clock reading.
        return zip_set_file_compression(z_.get(), i, ZIP_CM_DEFLATE, 0) == 0 &&
               zip_file_set_dostime(z_.get(), i, backup::kDosTime, backup::kDosDate, 0) == 0;
    }

    std::unique_ptr<zip_t, ZipDeleter> z_;
    std::vector<std::unique_ptr<std::string>> texts_;
};

ExportValue opt_str(const std::optional<std::string>& s) { return s ? ExportValue(*s) : ExportValue(); }
ExportValue opt_time(const std::optional<db::DateTime>& t) { return t ? ExportValue(t->to_string()) : ExportValue(); }

ExportValue categories_value(const std::vector<backup::CategoryRow>& categories) {
    ExportValue list = ExportValue::list();
    for (const auto& c : categories) {
        ExportValue config;
        if (c.config && !c.config->empty()) {
            auto parsed = parse_py_value(*c.config);
            if (parsed.ok() && parsed.value.is_object()) config = std::move(parsed.value);
        }
        list.push(make_ordered_object({
            {"id", c.id},
            {"name", c.name},
            {"color", opt_str(c.color)},
            {"parent_id", c.parent_id ? ExportValue(*c.parent_id) : ExportValue()},
            {"is_pinned", c.is_pinned},
            {"sort_order", c.sort_order ? ExportValue(*c.sort_order) : ExportValue()},
            {"icon", opt_str(c.icon)},
            {"cover_url", opt_str(c.cover_url)},
            {"description", opt_str(c.description)},
            {"kind", c.kind.empty() ? std::string("folder") : c.kind},
            {"config", std::move(config)},
            {"created_at", opt_time(c.created_at)},
        }));
    }
    return list;
}

ExportValue shares_value(const std::vector<ShareRow>& shares) {
    ExportValue list = ExportValue::list();
    for (const auto& s : shares) {
        list.push(make_ordered_object({
            {"token", s.token},
            {"note_id", s.note_id},
            {"is_public", s.is_public != 0},
            {"view_count", s.view_count},
            {"like_count", s.like_count},
            {"created_at", opt_time(s.created_at)},
        }));
    }
    return list;
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
    // The UTC reading taken as a wall time, without the +08:00 shift.
    WallTime wall(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()));
    return format_datetime(wall) + "+00:00";
}

}  // namespace

std::variant<backup::PackageFile, ExportRefusal, std::string> write_export_zip(FullExportInput input) {
    const ExportRefusal too_large{std::string(kExportTooLarge)};
    std::uint64_t packed = 0;  // bytes handed to the archive
    auto dir = backup::make_work_dir(input.work_dir, "pagelark-export");
    if (auto* err = std::get_if<std::string>(&dir)) return *err;
    backup::PackageFile file(std::get<fs::path>(dir));

    int zip_err = 0;
    zip_t* raw = zip_open(file.path().c_str(), ZIP_CREATE | ZIP_EXCL, &zip_err);
    if (!raw) {
        zip_error_t e;
        zip_error_init_with_code(&e, zip_err);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return text;
    }
    ExportZip zip(raw);

    std::int64_t live = 0;
    std::int64_t trashed = 0;
    static const std::vector<std::string> kNoNames;
    for (bool trash : {false, true}) {
        for (auto& note : input.notes) {
            if (note.deleted_at.has_value() != trash) continue;
            std::string path = std::string(trash ? backup::kTrashFolder : backup::kNotesFolder) + "/" +
                               std::to_string(note.id) + "-" + backup::note_title_to_file_name(note.title) + ".md";
            auto names = input.category_names.find(note.id);
            std::string text =
                backup::render_note_markdown(note, names == input.category_names.end() ? kNoNames : names->second, trash);
            note.content.reset();  // the rendered text is the only copy kept
            packed += text.size();
            if (packed > input.max_bytes) return too_large;
            if (!zip.add_text(path, std::move(text))) return zip.error();
            ++(trash ? trashed : live);
        }
    }

    if (!zip.add_text("categories.json", write_export_json(categories_value(input.categories), 0)))
        return zip.error();
    if (!zip.add_text("shares.json", write_export_json(shares_value(input.shares), 0))) return zip.error();
    if (!zip.add_text("settings.json", input.settings.value_or("{}"))) return zip.error();
    for (auto& [name, bytes] : input.sections.sections)
        if (!zip.add_text(name, std::move(bytes))) return zip.error();

    std::int64_t assets = 0;
    const fs::path root = input.upload_dir / "users" / std::to_string(input.user.id);
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
        std::vector<fs::path> files;
        backup::collect_files_recursive(root, files);
        for (auto& f : files) f = f.lexically_relative(root);
        sort_export_paths(files);
        for (const auto& rel : files) {
            std::string name = utf8::lossy(rel.generic_string());
            std::replace(name.begin(), name.end(), '\\', '/');
            const fs::path source = root / rel;
            std::error_code fec;
            if (!fs::is_regular_file(source, fec)) return "asset " + name + " cannot be read";
            packed += fs::file_size(source, fec);
            if (packed > input.max_bytes) return too_large;
            if (!zip.add_file("assets/" + name, source)) return zip.error();
            ++assets;
        }
    }

    const auto collections = std::count_if(input.categories.begin(), input.categories.end(),
                                           [](const backup::CategoryRow& c) { return c.kind == "collection"; });
    ExportValue counts = make_ordered_object({
        {"notes", live},
        {"trashed_notes", trashed},
        {"categories", static_cast<std::int64_t>(input.categories.size())},
        {"collections", static_cast<std::int64_t>(collections)},
        {"shares", static_cast<std::int64_t>(input.shares.size())},
        {"assets", assets},
    });
    for (const auto& [key, value] : input.sections.counts.entries())
        if (!counts.find(key)) counts.set(key, value);

    const auto now = input.clock ? input.clock->now_utc() : std::chrono::system_clock::now();
    const ExportUser& u = input.user;
    ExportValue manifest = make_ordered_object({
        {"app", "Pagelark"},
        {"format_version", 2},
        {"exported_at", utc_stamp(now)},
        {"user", make_ordered_object({
                     {"id", u.id},
                     {"username", u.username},
                     {"nickname", opt_str(u.nickname)},
                     {"email", opt_str(u.email)},
                     {"bio", opt_str(u.bio)},
                     {"points", u.points},
                     {"created_at", opt_str(u.created_at)},
                 })},
        {"counts", std::move(counts)},
    });
    if (!zip.add_text("manifest.json", write_export_json(manifest, 0))) return zip.error();
    backup::ArchiveSizeWatch watch{file.dir(), input.max_bytes};
    zip.watch(watch);
    if (!zip.close()) {
        if (watch.exceeded) return too_large;
        return zip.error();
    }
    if (fs::file_size(file.path(), ec) > input.max_bytes && !ec) return too_large;
    return file;
}

Task<FullExportInput> read_full_export(AppState& state, const db::UserRow& user) {
    const std::int64_t uid = user.id;
    FullExportInput input;
    auto tx = co_await state.pool.begin_read_snapshot();
    input.notes = co_await tx.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? ORDER BY id", uid);
    input.categories = co_await tx.fetch_all<backup::CategoryRow>(
        "SELECT " + std::string(backup::kCategoryColumns) + " FROM categories WHERE user_id = ? ORDER BY id", uid);
    input.shares = co_await tx.fetch_all<ShareRow>(
        "SELECT token, note_id, is_public, view_count, like_count, created_at FROM note_shares "
        "WHERE owner_id = ? ORDER BY id",
        uid);
    // A row whose settings are NULL exports as no settings.
    auto settings = co_await tx.fetch_optional<std::optional<std::string>>(
        "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", uid);
    if (settings && *settings) input.settings = **settings;
    input.sections = co_await backup::export_user_data_sections(tx, uid);
    // In chunks: a statement takes at most 65,535 placeholders.
    constexpr std::size_t kChunk = 1000;
    for (std::size_t start = 0; start < input.notes.size(); start += kChunk) {
        std::vector<std::int64_t> ids;
        for (std::size_t i = start; i < std::min(input.notes.size(), start + kChunk); ++i)
            ids.push_back(input.notes[i].id);
        auto links = co_await fetch_note_category_rows(tx, ids);
        for (auto& [note_id, list] : links) {
            auto& names = input.category_names[note_id];
            for (auto& link : list) names.push_back(std::move(link.name));
        }
    }
    co_await tx.commit();
    input.user = {uid,        user.username, user.nickname, user.email,
                  user.bio,   user.points,
                  user.created_at ? std::optional<std::string>(format_datetime(*user.created_at)) : std::nullopt};
    co_return input;
}

KeyedSlotLease take_export_slot(AppState& state, std::int64_t user_id) {
    switch (state.full_exports.try_enter(user_id)) {
        case KeyedSlotGate::Entry::Entered: break;
        case KeyedSlotGate::Entry::KeyFull: throw too_many_requests(kExportRunning, kExportRetrySeconds);
        case KeyedSlotGate::Entry::AllFull: throw service_unavailable(kExportsBusy, kExportRetrySeconds);
    }
    return KeyedSlotLease(state.full_exports, user_id);
}

Task<backup::PackageFile> export_all_user_data(AppState& state, const db::UserRow& user, std::uint64_t max_bytes) {
    // Note texts are held in memory while the archive is built: a library
    // too large is refused before they are read.
    const fs::path assets_root = state.config.upload_dir / "users" / std::to_string(user.id);
    auto measure = [assets_root] {
        std::uint64_t total = 0;
        std::error_code ec;
        if (!fs::is_directory(assets_root, ec)) return total;
        std::vector<fs::path> files;
        backup::collect_files_recursive(assets_root, files);
        for (const auto& f : files) {
            std::error_code fec;
            auto size = fs::file_size(f, fec);
            if (!fec) total += size;
        }
        return total;
    };
    const std::uint64_t asset_bytes = co_await state.runtime.blocking(std::move(measure));
    const auto text_bytes = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(SUM(LENGTH(title) + COALESCE(LENGTH(content), 0)), 0) AS SIGNED) FROM notes "
        "WHERE user_id = ?",
        user.id);
    if (asset_bytes + static_cast<std::uint64_t>(std::max<std::int64_t>(text_bytes, 0)) > max_bytes)
        throw bad_request(kExportTooLarge);

    FullExportInput input = co_await read_full_export(state, user);
    input.upload_dir = state.config.upload_dir;
    input.clock = &state.clock;
    input.max_bytes = max_bytes;
    std::variant<backup::PackageFile, ExportRefusal, std::string> built = std::string();
    std::optional<std::string> thread_error;
    try {
        auto job = [input = std::move(input)]() mutable { return write_export_zip(std::move(input)); };
        built = co_await state.runtime.blocking(std::move(job));
    } catch (const std::exception& e) {
        thread_error = std::string("export thread: ") + e.what();
    }
    if (thread_error) throw internal_error(*thread_error);
    if (auto* refused = std::get_if<ExportRefusal>(&built)) throw bad_request(refused->message);
    if (auto* err = std::get_if<std::string>(&built)) throw internal_error(*err);
    co_return std::move(std::get<backup::PackageFile>(built));
}

std::string export_file_name(std::int64_t user_id, WallTime now) {
    return "pagelark-export-" + std::to_string(user_id) + "-" + format_file_stamp(now) + ".zip";
}

}  // namespace pagelark::services::full_export
