/*
 * Compares a user's stored files with the references found in notes and note versions, then
 * reports storage use or moves unused files to the trash. The usage report and the orphan clean-up
 * share one path: load the caller's files, scan both kinds of reference, and let
 * classify_user_file put each file into a class. The image clean-up starts from uploaded_images
 * rows instead and checks them against the disk in a blocking job. In all three, a file's age is
 * judged against a cutoff taken from the clock after the scans.
 */
#include "services/attachments/library.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/record.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/attachments/trash_store.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayUs = 86'400'000'000LL;
constexpr std::array<std::string_view, 5> kKinds = {"image", "audio", "model", "ebook", "file"};

// `all` takes each file of a kind once, and the other three split those same files by class, so
// their counts add up to `all`.
struct TypeUsage {
    UsageCount all, in_use, version_only, orphan;
};

// The result is also the index into the usage report's `types` array. An unknown kind falls back
// to the last entry, "file", so its bytes still reach the totals.
std::size_t kind_index(std::string_view kind) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i] == kind) return i;
    return kKinds.size() - 1;
}

std::vector<LibraryFileOut> file_list(const std::vector<UserFile>& files, std::size_t limit) {
    std::vector<LibraryFileOut> out;
    for (std::size_t i = 0; i < files.size() && i < limit; ++i)
        out.push_back({files[i].kind, files[i].name, files[i].rel, files[i].size});
    return out;
}

TypeUsageOut type_usage_out(const TypeUsage& t) {
    return {t.all.count, t.all.bytes, t.in_use, t.version_only, t.orphan};
}

StorageDirs dirs_of(const Process& state) { return clone_storage_dirs(state); }

// Year -262143, the earliest date a cutoff may reach.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 = 0, the epoch day.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted by 399 first to round
    // down: year -1 falls in era -1, and yoe stays within 0..399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

UsageQuery UsageQuery::read(PyQuery& q) {
    return {std::clamp<std::int64_t>(clamp_i64(q.int_in("grace_days", 7, {})), 0, 365)};
}

CleanupBody CleanupBody::read(PyFields& in) {
    CleanupBody out;
    // A body without dry_run gets a preview; moving files has to be asked for with an explicit
    // false.
    out.dry_run = in.bool_or("dry_run", true);
    out.grace_days = std::clamp<std::int64_t>(clamp_i64(in.integer_or("grace_days", 7)), 0, 365);
    return out;
}

// Unlike grace_days, this value is not held to 0..365, so cleanup_unused_images must itself reject
// negative numbers and spans too long to subtract.
ImagesCleanupQuery ImagesCleanupQuery::read(PyQuery& q) { return {clamp_i64(q.int_in("days", 7, {}))}; }

std::int64_t age_days(WallTime from, WallTime now) {
    if (from > now) return 0;
    return (now - from).count() / kDayUs;
}

Task<AttachmentUsageOut> get_attachment_usage(Process& state, CallerId caller, UsageQuery query) {
    const std::int64_t grace_days = query.grace_days;
    StorageDirs dirs = dirs_of(state);
    auto files = co_await load_user_files(state.pool, dirs, caller);
    auto scan = co_await scan_upload_references(state.pool);
    auto versions = co_await scan_version_references(state.pool);
    WallTime now = now_cst(state.clock);
    WallTime cutoff = now - std::chrono::microseconds(grace_days * kDayUs);

    std::array<TypeUsage, 5> types{};
    std::vector<UnusedFileOut> orphans, version_refs;
    std::int64_t orphans_total = 0, version_total = 0;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> top;  // id -> (bytes, attachments)
    // Ids in the order they were first met. The hash map has no dependable order of its own, so
    // this list is what settles ties in the ranking.
    std::vector<std::int64_t> first_met;
    // Null for a note that the scan does not hold or that belongs to another user.
    auto own_note = [&](std::int64_t id) -> const ScanNote* {
        auto it = scan.notes.find(id);
        return it != scan.notes.end() && it->second.user_id == caller.value ? &it->second : nullptr;
    };

    for (const auto& f : files) {
        auto cls = classify_user_file(f, scan, versions);
        auto& t = types[kind_index(f.kind)];
        t.all.add(f.size);
        (cls == "in_use" ? t.in_use : cls == "version_only" ? t.version_only : t.orphan).add(f.size);
        if (cls != "in_use") {
            bool orphan = cls == "orphan";
            std::int64_t& total = orphan ? orphans_total : version_total;
            // Counting goes on past the list limit: the 501st orphan raises orphans_total but gets
            // no entry.
            ++total;
            if (total <= (orphan ? 500 : 200)) {
                // Only the caller's own notes are named; other users' notes
                // still decide the class.
                auto merged = IdSet::with_slots(8);
                // Slot order decides which titles come first, so the starting size of 8 and the
                // merge order, live references before version references, both affect the answer.
                if (auto it = scan.refs.find(f.rel); it != scan.refs.end()) merged.merge(it->second);
                if (auto it = versions.find(f.rel); it != versions.end()) merged.merge(it->second);
                UnusedFileOut entry{f.kind, f.name, f.rel, f.size, age_days(f.created_at, now), f.created_at > cutoff, {}};
                merged.for_each([&](std::int64_t id) {
                    // This leaves the callback, not the loop, so the remaining ids are visited and
                    // ignored. Untitled notes and other users' notes do not use up one of the five
                    // places.
                    if (entry.referenced_by.size() >= 5) return;
                    if (const ScanNote* note = own_note(id); note && !note->title.empty())
                        entry.referenced_by.push_back(note->title);
                });
                (orphan ? orphans : version_refs).push_back(std::move(entry));
            }
        }
        if (f.kind != "ebook") {
            if (auto it = scan.refs.find(f.rel); it != scan.refs.end()) {
                it->second.for_each([&](std::int64_t id) {
                    if (!own_note(id)) return;
                    auto [slot, fresh] = top.try_emplace(id, 0, 0);
                    if (fresh) first_met.push_back(id);
                    // A file's full size is credited to every own note that names it, so the bytes
                    // of different top notes can overlap and need not add up to the storage used.
                    slot->second.first += f.size;
                    slot->second.second += 1;
                });
            }
        }
    }

    // Largest first; the stable sort keeps notes with equal bytes in first-met order.
    std::stable_sort(first_met.begin(), first_met.end(),
                     [&](std::int64_t a, std::int64_t b) { return top[a].first > top[b].first; });
    std::vector<UsageTopNoteOut> top_notes;
    for (std::size_t i = 0; i < first_met.size() && i < 20; ++i) {
        std::int64_t id = first_met[i];
        auto it = scan.notes.find(id);
        top_notes.push_back(
            {id, it != scan.notes.end() ? it->second.title : std::string(), top[id].second, top[id].first});
    }

    // SUM is NULL over no rows and a DECIMAL otherwise in MySQL; COALESCE and the cast turn both
    // into the signed integer that the tuple expects.
    auto trash = co_await state.pool.fetch_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(*), CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM attachment_trash WHERE user_id = ?", caller);

    AttachmentUsageOut out{.user_id = caller.value,
                 .grace_days = grace_days,
                 .retention_days = state.config.attachments->attachment_trash_retention_days,
                 .totals = {},
                 .types = {type_usage_out(types[0]), type_usage_out(types[1]), type_usage_out(types[2]),
                           type_usage_out(types[3]), type_usage_out(types[4])},
                 .orphans = std::move(orphans),
                 .orphans_total = orphans_total,
                 .version_refs = std::move(version_refs),
                 .version_refs_total = version_total,
                 .top_notes = std::move(top_notes),
                 .trash = {std::get<0>(trash), std::get<1>(trash)}};
    for (const auto& t : types) {
        out.totals.bytes += t.all.bytes;
        out.totals.in_use_bytes += t.in_use.bytes;
        out.totals.version_only_bytes += t.version_only.bytes;
        out.totals.orphan_bytes += t.orphan.bytes;
    }
    co_return out;
}

Task<OrphanCleanup> cleanup_orphan_attachments(Process& state, CallerId caller, CleanupBody body) {
    StorageDirs dirs = dirs_of(state);
    std::int64_t retention = state.config.attachments->attachment_trash_retention_days;
    auto files = co_await load_user_files(state.pool, dirs, caller);
    auto scan = co_await scan_upload_references(state.pool);
    auto versions = co_await scan_version_references(state.pool);
    WallTime now = now_cst(state.clock);
    WallTime cutoff = now - std::chrono::microseconds(body.grace_days * kDayUs);

    std::int64_t live_before = 0, skipped = 0, candidate_bytes = 0;
    std::vector<UserFile> candidates;
    for (const auto& f : files) {
        live_before += f.size;
        // A file that only a note version names is not an orphan, so it is kept here and counted
        // in live_before alone.
        if (classify_user_file(f, scan, versions) != "orphan") continue;
        // A file created exactly at the cutoff is old enough; with grace_days 0 the cutoff is
        // `now` itself.
        if (f.created_at > cutoff) {
            ++skipped;
            continue;
        }
        candidate_bytes += f.size;
        candidates.push_back(f);
    }
    if (body.dry_run) {
        // The list stops at 500 entries, while the count and the bytes cover every candidate.
        co_return OrphanCleanupPreview{true,        file_list(candidates, 500),
                                       static_cast<std::int64_t>(candidates.size()),
                                       candidate_bytes, skipped, live_before, live_before - candidate_bytes};
    }
    auto moved = co_await move_files_to_trash(state, dirs, candidates, retention);
    co_return OrphanCleanupDone{false,       file_list(moved, moved.size()), static_cast<std::int64_t>(moved.size()),
                                candidate_bytes, skipped, live_before, live_before - candidate_bytes, retention};
}

std::vector<UserFile> select_unused_images(const std::vector<db::UploadedImageRow>& rows, const UploadRefs& refs,
                                           const UploadRefs& versions, WallTime cutoff, WallTime now,
                                           const fs::path& upload_root) {
    std::vector<UserFile> out;
    for (const auto& row : rows) {
        auto rel = check_safe_relative_path(image_rel(row));
        if (!rel || refs.contains(*rel) || versions.contains(*rel)) continue;
        fs::path abs = upload_root / *rel;
        std::error_code ec;
        // symlink_status does not follow links, so a symbolic link is not a regular file here and
        // its row is passed over.
        auto st = fs::symlink_status(abs, ec);
        if (ec || !row.user_id || !fs::is_regular_file(st)) continue;
        // A row without a creation time is not held back by the cutoff, and `now` stands in for
        // its date below.
        if (row.created_at && *row.created_at > cutoff) continue;
        auto size = fs::file_size(abs, ec);
        if (ec) continue;
        out.push_back(image_user_file(row, std::move(*rel), std::move(abs), static_cast<std::int64_t>(size),
                                      row.created_at.value_or(now)));
    }
    return out;
}

Task<ImagesCleanedOut> cleanup_unused_images(Process& state, CallerId caller, ImagesCleanupQuery query) {
    const std::int64_t days = query.days;
    if (days < 0) throw bad_request("days 不能为负数");
    WallTime now0 = now_cst(state.clock);
    {
        // The check is done in 128 bits because `days` may be any 64-bit number. The earliest date
        // lies about 96.5 million days before 1970, while 64-bit microseconds reach about 106.7
        // million days, so a value that passes can be multiplied by kDayUs below without overflow.
        Int128 span_us = static_cast<Int128>(days) * kDayUs;
        Int128 cutoff_us = static_cast<Int128>(now0.time_since_epoch().count()) - span_us;
        Int128 earliest = static_cast<Int128>(days_from_civil(-262143, 1, 1)) * kDayUs;
        if (static_cast<Int128>(days) * 86'400'000 > std::numeric_limits<std::int64_t>::max() || cutoff_us < earliest)
            throw internal_error("timedelta overflow");
    }
    StorageDirs dirs = dirs_of(state);
    std::int64_t retention = state.config.attachments->attachment_trash_retention_days;
    auto scan = co_await scan_upload_references(state.pool);
    auto versions = co_await scan_version_references(state.pool);
    WallTime now = now_cst(state.clock);
    WallTime cutoff = now - std::chrono::microseconds(days * kDayUs);
    auto rows = co_await state.pool.fetch_all<db::UploadedImageRow>(
        "SELECT id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, "
        "created_at FROM uploaded_images WHERE user_id = ?",
        caller);
    // The job borrows the rows, both reference maps and dirs by reference, so they must outlive it
    // and stay unchanged until it has been awaited.
    auto job = [&] { return select_unused_images(rows, scan.refs, versions, cutoff, now, dirs.upload_root); };
    auto selected = co_await state.runtime.blocking(job);
    auto moved = co_await move_files_to_trash(state, dirs, selected, retention);
    ImagesCleanedOut out{"已把 " + std::to_string(moved.size()) + " 张未引用图片移入可恢复区", {}};
    for (const auto& f : moved) out.files.push_back(f.rel);
    co_return out;
}

}  // namespace pagelark::services
