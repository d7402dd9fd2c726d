#include "services/full_export/full_export.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/export_json.hpp"
#include "core/parallel_for.hpp"
#include "core/py_format.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/file_stream.hpp"
#include "path_settings.hpp"
#include "services/backup/package_category.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/package_note.hpp"
#include "services/full_export/full_export_state.hpp"
#include "services/notes/note_lookup.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::full_export {

namespace {

constexpr std::uint64_t kExportRetrySeconds = 30;
// Notes read per statement (and category links looked up per statement:
// a statement takes at most 65,535 placeholders).
constexpr std::size_t kNotePage = 1000;
// Threads of the blocking pool that deflate one export's members.
constexpr unsigned kPackingHelpers = 7;

struct ExportUser {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::optional<std::string> email;
    std::optional<std::string> bio;
    std::int32_t points = 0;
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
};
PAGELARK_RECORD(ExportUser, id, username, nickname, email, bio, points, created_at)

// A member deflated ahead of the close with the settings libzip uses for
// its default deflate level (9, memory level 9, raw stream), so the archive
// holds exactly the bytes compressing at the close would write.
struct PackedMember {
    std::string name;
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

void pack_member(PackedMember& m, std::string_view text) {
    m.size = text.size();
    m.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // zlib counts input in 32-bit units: a long text goes in in steps.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    std::size_t at = 0;
    int rc = Z_OK;
    do {
        const std::size_t n = std::min(kStep, text.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        z.avail_in = static_cast<uInt>(n);
        m.crc = static_cast<std::uint32_t>(crc32(m.crc, z.next_in, static_cast<uInt>(n)));
        at += n;
        rc = deflate(&z, at == text.size() ? Z_FINISH : Z_NO_FLUSH);
    } while (rc == Z_OK && at < text.size());
    const auto total = static_cast<std::size_t>(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    m.deflated.assign(out.data(), total);
}

// A zip source handing libzip a member's deflated bytes as they are.
struct PackedReader {
    const PackedMember* member;
    std::size_t at = 0;
};

zip_int64_t packed_source_call(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* r = static_cast<PackedReader*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: r->at = 0; return 0;
        case ZIP_SOURCE_READ: {
            const std::size_t n = std::min<std::size_t>(len, r->member->deflated.size() - r->at);
            std::memcpy(data, r->member->deflated.data() + r->at, n);
            r->at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                        ZIP_STAT_ENCRYPTION_METHOD;
            st->size = r->member->size;
            st->comp_size = r->member->deflated.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->encryption_method = ZIP_EM_NONE;
            st->crc = r->member->crc;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (len < sizeof(zip_file_attributes_t)) return -1;
            // What the deflate layer reports at level 9: "maximum compression".
            auto* a = static_cast<zip_file_attributes_t*>(data);
            a->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
            a->version_needed = 20;
            a->general_purpose_bit_mask = 0x0006;
            a->general_purpose_bit_flags = 0x0002;
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR: return 0;
        case ZIP_SOURCE_FREE: delete r; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default: return -1;
    }
}

// Entries are written at close: packed members must stay alive until then;
// files are read from disk at close and never held whole.
class ExportZip {
public:
    explicit ExportZip(zip_t* z) : z_(z) {}

    bool add_packed(const PackedMember& m) {
        zip_source_t* src = zip_source_function(z_.get(), packed_source_call, new PackedReader{&m});
        return src && add(m.name, src);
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
    // Level 0 is the deflate default.
    bool add(const std::string& name, zip_source_t* src) {
        return backup::add_zip_member(z_.get(), name, src, 0, std::nullopt);
    }

    std::unique_ptr<zip_t, backup::ZipDiscard> z_;
};

// A category as the export writes it: its configuration in its own order.
struct ExportCategory : backup::PackageCategoryHead {
    ExportValue config;  // null unless the stored text is an object
    backup::PackageSeconds created_at;
};
PAGELARK_DERIVED_RECORD(ExportCategory, backup::PackageCategoryHead, config, created_at)

std::vector<ExportCategory> export_categories(const std::vector<CategoryRow>& categories) {
    std::vector<ExportCategory> out;
    out.reserve(categories.size());
    for (const auto& c : categories) {
        ExportCategory e{backup::package_category_head(c), {}, backup::package_category_created(c)};
        if (c.config && !c.config->empty()) {
            auto parsed = parse_py_value(*c.config);
            if (parsed.ok() && parsed.value.is_object()) e.config = std::move(parsed.value);
        }
        out.push_back(std::move(e));
    }
    return out;
}

struct ExportShare {
    std::string token;
    std::int64_t note_id = 0;
    bool is_public = false;
    std::int64_t view_count = 0, like_count = 0;
    std::optional<db::DateTime> created_at;
};
PAGELARK_RECORD(ExportShare, token, note_id, is_public, view_count, like_count, created_at)

std::vector<ExportShare> export_shares(const std::vector<ShareRow>& shares) {
    std::vector<ExportShare> out;
    out.reserve(shares.size());
    for (const auto& s : shares)
        out.push_back({s.token, s.note_id, s.is_public != 0, s.view_count, s.like_count, s.created_at});
    return out;
}

struct ExportManifest {
    std::string_view app = "Pagelark";
    std::int64_t format_version = 2;
    std::string exported_at;
    ExportUser user;
    backup::CountList counts;
};
PAGELARK_RECORD(ExportManifest, app, format_version, exported_at, user, counts)

std::string utc_stamp(std::chrono::system_clock::time_point t) {
    // The UTC reading taken as a wall time, without the +08:00 shift.
    WallTime wall(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()));
    return format_datetime(wall) + "+00:00";
}

}  // namespace

namespace {

// What the archive holds besides the notes, read in the notes' snapshot.
struct ExportExtras {
    std::vector<CategoryRow> categories;
    std::optional<std::string> settings;
    std::vector<ShareRow> shares;
    backup::DataSectionExport sections;
    ExportUser user;
};

struct PackedNotes {
    std::vector<PackedMember> live;     // ascending id
    std::vector<PackedMember> trashed;  // ascending id
    std::uint64_t text_bytes = 0;       // the rendered texts
};

using CategoryNames = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Blocking: renders and deflates one page of notes on several threads.
void pack_note_page(Runtime& rt, const std::vector<db::NoteRow>& page, const CategoryNames& names,
                    PackedNotes& out) {
    static const std::vector<std::string> kNoNames;
    std::vector<PackedMember> members(page.size());
    parallel_for(rt, page.size(), kPackingHelpers, [&](std::size_t i) {
        const db::NoteRow& note = page[i];
        const bool trash = note.deleted_at.has_value();
        members[i].name = std::string(trash ? backup::kTrashFolder : backup::kNotesFolder) + "/" +
                          std::to_string(note.id) + "-" + backup::note_title_to_file_name(note.title) + ".md";
        auto found = names.find(note.id);
        pack_member(members[i],
                    backup::render_note_markdown(note, found == names.end() ? kNoNames : found->second, trash));
    });
    for (std::size_t i = 0; i < page.size(); ++i) {
        out.text_bytes += members[i].size;
        (page[i].deleted_at ? out.trashed : out.live).push_back(std::move(members[i]));
    }
}

struct ExportRefusal {};

// Blocking. Writes the archive into `file`: the notes, the JSON members and
// the uploaded files in their fixed order, the manifest last.
std::variant<std::monostate, ExportRefusal, std::string> write_archive(Runtime& rt, const backup::PackageFile& file,
                                                                       const PackedNotes& notes, ExportExtras& extras,
                                                                       const fs::path& upload_dir, const Clock& clock,
                                                                       std::uint64_t max_bytes) {
    std::uint64_t packed = notes.text_bytes;  // bytes handed to the archive
    auto opened = backup::open_zip(file.path(), ZIP_CREATE | ZIP_EXCL);
    if (auto* err = std::get_if<std::string>(&opened)) return std::move(*err);
    ExportZip zip(std::get<zip_t*>(opened));

    std::vector<std::pair<std::string, fs::path>> assets;
    const fs::path root = upload_dir / "users" / std::to_string(extras.user.id);
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
        std::vector<fs::path> files;
        backup::collect_files_recursive(root, files);
        for (auto& f : files) f = f.lexically_relative(root);
        sort_export_paths(files);
        for (const auto& rel : files) {
            std::string name = utf8::lossy(rel.generic_string());
            std::replace(name.begin(), name.end(), '\\', '/');
            fs::path source = root / rel;
            std::error_code fec;
            if (!fs::is_regular_file(source, fec)) return "asset " + name + " cannot be read";
            packed += fs::file_size(source, fec);
            if (packed > max_bytes) return ExportRefusal{};
            assets.emplace_back("assets/" + name, std::move(source));
        }
    }

    const auto collections = std::count_if(extras.categories.begin(), extras.categories.end(),
                                           [](const CategoryRow& c) { return c.kind == "collection"; });
    ExportManifest manifest;
    manifest.exported_at = utc_stamp(clock.now_utc());
    manifest.user = extras.user;
    backup::CountList& counts = manifest.counts;
    counts.set("notes", static_cast<std::int64_t>(notes.live.size()));
    counts.set("trashed_notes", static_cast<std::int64_t>(notes.trashed.size()));
    counts.set("categories", static_cast<std::int64_t>(extras.categories.size()));
    counts.set("collections", static_cast<std::int64_t>(collections));
    counts.set("shares", static_cast<std::int64_t>(extras.shares.size()));
    counts.set("assets", static_cast<std::int64_t>(assets.size()));
    counts.merge_missing(extras.sections.counts);

    // The JSON members in archive order, the manifest last.
    std::vector<std::pair<std::string, std::string>> texts;
    texts.emplace_back("categories.json", record_text<record_style::indented>(export_categories(extras.categories)));
    texts.emplace_back("shares.json", record_text<record_style::indented>(export_shares(extras.shares)));
    texts.emplace_back("settings.json", extras.settings.value_or("{}"));
    for (auto& [name, bytes] : extras.sections.sections) texts.emplace_back(name, std::move(bytes));
    texts.emplace_back("manifest.json", record_text<record_style::indented>(manifest));
    std::vector<PackedMember> members(texts.size());
    parallel_for(rt, texts.size(), kPackingHelpers, [&](std::size_t i) {
        members[i].name = std::move(texts[i].first);
        pack_member(members[i], texts[i].second);
        std::string().swap(texts[i].second);
    });

    for (const auto* list : {&notes.live, &notes.trashed})
        for (const auto& m : *list)
            if (!zip.add_packed(m)) return zip.error();
    for (std::size_t i = 0; i + 1 < members.size(); ++i)
        if (!zip.add_packed(members[i])) return zip.error();
    for (const auto& [name, source] : assets)
        if (!zip.add_file(name, source)) return zip.error();
    if (!zip.add_packed(members.back())) return zip.error();

    backup::ArchiveSizeWatch watch{file.dir(), max_bytes};
    zip.watch(watch);
    if (!zip.close()) {
        if (watch.exceeded) return ExportRefusal{};
        return zip.error();
    }
    if (fs::file_size(file.path(), ec) > max_bytes && !ec) return ExportRefusal{};
    return std::monostate{};
}

// A blocking job of the export: its failure is Internal with its cause.
template <class F>
auto run_export_job(Process& state, F& fn) -> Task<decltype(fn())> {
    std::optional<std::string> failure;
    try {
        co_return co_await state.runtime.blocking([&fn] { return fn(); });
    } catch (const std::exception& e) {
        failure = std::string("export thread: ") + e.what();
    }
    throw internal_error(*failure);
}

}  // namespace

KeyedSlotGate::Lease take_export_slot(AppState& state, CallerId caller) {
    auto entry = state.full_export->exports.try_acquire(caller.value);
    if (entry.key_full) throw too_many_requests(kExportRunning, kExportRetrySeconds);
    if (entry.all_full) throw service_unavailable(kExportsBusy, kExportRetrySeconds);
    return std::move(entry.lease);
}

Task<backup::PackageFile> export_all_user_data(Process& state, const db::UserRow& user, std::uint64_t max_bytes) {
    // A library too large is refused before its notes are read.
    const fs::path assets_root = state.config.paths->upload_dir / "users" / std::to_string(user.id);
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

    auto make_dir = [&state] { return backup::make_work_dir(state.config.paths->spool_dir, "pagelark-export"); };
    auto made = co_await state.runtime.blocking(make_dir);
    if (auto* err = std::get_if<std::string>(&made)) throw internal_error(*err);
    backup::PackageFile file(std::get<fs::path>(made));

    const CallerId caller{user.id};
    ExportExtras extras;
    PackedNotes notes;
    auto tx = co_await state.pool.begin_read_snapshot();
    extras.categories = co_await tx.fetch_all<CategoryRow>(
        "SELECT " + std::string(kCategoryColumns) + " FROM categories WHERE user_id = ? ORDER BY id", caller);
    extras.shares = co_await tx.fetch_all<ShareRow>(
        "SELECT token, note_id, is_public, view_count, like_count, created_at FROM note_shares "
        "WHERE owner_id = ? ORDER BY id",
        caller);
    // A row whose settings are NULL exports as no settings.
    auto settings = co_await tx.fetch_optional<std::optional<std::string>>(
        "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", caller);
    if (settings && *settings) extras.settings = **settings;
    extras.sections = co_await backup::export_user_data_sections(tx, state.runtime, caller);
    const std::string page_sql =
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? AND id > ? ORDER BY id LIMIT ?";
    for (std::int64_t after = 0;;) {
        auto page = co_await tx.fetch_all<db::NoteRow>(page_sql, caller, after, static_cast<std::int64_t>(kNotePage));
        if (page.empty()) break;
        std::vector<NoteId> ids;
        ids.reserve(page.size());
        for (const auto& n : page) ids.push_back(NoteId{n.id});
        CategoryNames names;
        for (auto& [note_id, list] : co_await fetch_note_category_rows(tx, ids)) {
            auto& out = names[note_id];
            for (auto& link : list) out.push_back(std::move(link.name));
        }
        auto pack = [&state, &page, &names, &notes] { pack_note_page(state.runtime, page, names, notes); };
        co_await run_export_job(state, pack);
        if (notes.text_bytes > max_bytes) throw bad_request(kExportTooLarge);
        if (page.size() < kNotePage) break;
        after = page.back().id;
    }
    co_await tx.commit();
    extras.user = {user.id,    user.username, user.nickname, user.email,
                   user.bio,   user.points,
                   user.created_at ? std::optional<std::string>(format_datetime(*user.created_at)) : std::nullopt};

    const fs::path upload_dir = state.config.paths->upload_dir;
    auto write = [&] { return write_archive(state.runtime, file, notes, extras, upload_dir, state.clock, max_bytes); };
    auto built = co_await run_export_job(state, write);
    if (std::holds_alternative<ExportRefusal>(built)) throw bad_request(kExportTooLarge);
    if (auto* err = std::get_if<std::string>(&built)) throw internal_error(*err);
    co_return file;
}

std::string export_file_name(CallerId caller, WallTime now) {
    return "pagelark-export-" + std::to_string(caller.value) + "-" + format_file_stamp(now) + ".zip";
}

namespace {

// The archive's body, holding the export's slot (and the state it is part
// of) until it has been sent.
class ExportStream final : public http::BodyStream {
public:
    ExportStream(std::shared_ptr<http::FileStream> file, KeyedSlotGate::Lease slot, std::shared_ptr<Process> hold)
        : hold_(std::move(hold)), file_(std::move(file)), slot_(std::move(slot)) {}
    Task<std::optional<std::string>> next() override { return file_->next(); }

private:
    std::shared_ptr<Process> hold_;
    std::shared_ptr<http::FileStream> file_;
    KeyedSlotGate::Lease slot_;
};

}  // namespace

Task<ExportDownload> download_all_user_data(std::shared_ptr<AppState> state, CallerId caller, const db::UserRow& user) {
    auto slot = take_export_slot(*state, caller);
    auto archive = co_await export_all_user_data(*state, user);
    auto stream = std::make_shared<http::FileStream>(state->runtime, http::FileBody{archive.path().string(), 0, 0});
    // Once open, the file's folder can go: the stream keeps reading the open file.
    const std::uint64_t size = co_await stream->open_whole();
    archive = backup::PackageFile();
    co_return ExportDownload{std::make_shared<ExportStream>(std::move(stream), std::move(slot), state),
                             size, export_file_name(caller, now_cst(state->clock))};
}

}  // namespace pagelark::services::full_export
