/*
 * Puts a parsed backup package back into a user's library by merging it, copying it under one new
 * category or replacing what is there. apply_backup_restore takes a job slot, checks asset paths
 * and e-books, locks and stores the e-book files, then has restore_rows write the rows in one
 * transaction with the staged assets placed at its end. A database rollback does not touch the
 * disk, so each of the two undoes its own files on failure. Both catch into an exception_ptr
 * first, because co_await is not allowed inside a catch handler.
 */
#include "services/backup/restore_apply.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_set>

#include "core/disk_floor.hpp"
#include "core/log.hpp"
#include "core/parallel_for.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_jobs.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/restore_assets.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/text_patterns.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::backup {

namespace {

// Also used for any restored category whose record has no colour of its own.
constexpr std::string_view kQuarantineColor = "#6c757d";
// Threads of the blocking pool that count one restore's words.
constexpr unsigned kWordCountHelpers = 7;

std::string cut(std::string_view text, std::size_t n) { return std::string(utf8::take_chars(text, n)); }

// A blocking job's failure: an AppError as it is, anything else Internal
// with the job's name.
template <class F>
auto run_file_job(Process& state, std::string_view what, F& fn) -> Task<decltype(fn())> {
    // The job is held by reference, so callers keep it in a named local and await this call while
    // that local is alive.
    std::optional<std::string> failure;
    try {
        co_return co_await state.runtime.blocking([&fn] { return fn(); });
    } catch (const AppError&) {
        // Keeps the refusal a job chose itself, such as the bad request thrown by check_ebooks,
        // instead of turning it into an internal error.
        throw;
    } catch (const std::exception& e) {
        failure = std::string(what) + " thread: " + e.what();
    }
    throw internal_error(*failure);
}

// Points into the package's e-book list, so the package must outlive it and stay unchanged.
struct CheckedEbook {
    const BackupEbookFile* file;
    std::string format;
};

// Names and digests of every e-book file, and the e-book notes against
// them, before the first file is stored.
std::vector<CheckedEbook> check_ebooks(const UserBackupPackage& package) {
    std::vector<CheckedEbook> out;
    std::unordered_set<std::string> stems;
    for (const auto& e : package.ebooks) {
        // The name splits at its first dot: "ab12.epub" gives the stem "ab12" and the format
        // "epub", while "ab12.x.y" gives the format "x.y".
        auto dot = e.file_name.find('.');
        if (dot == std::string::npos) throw bad_request(kEbookChecksumMismatch);
        std::string stem = e.file_name.substr(0, dot);
        // The stem has to be the digest of the bytes, so a damaged or renamed file refuses the
        // whole package.
        if (sha256_hex(e.bytes) != stem) throw bad_request(kEbookChecksumMismatch);
        out.push_back({&e, e.file_name.substr(dot + 1)});
        stems.insert(std::move(stem));
    }
    // Looks at each note in the package, including those that are later skipped because the
    // library already has them.
    for (const auto& note : package.notes) {
        if (!note.properties) continue;
        const PyValue* ebook = note.properties->find("ebook");
        // An absent or falsy "ebook" means the note has no book; any other value must be an object
        // whose digest matches a file of the package.
        if (!json_value_truthy(ebook)) continue;
        const PyValue* sha = ebook->find("sha256");
        if (!ebook->is_obj() || !sha || !sha->is_str() || !stems.contains(sha->as_str()))
            throw bad_request(kEbookMissing);
    }
    return out;
}

// What category restoring knows: by_name mirrors the user's stored categories and grows with each
// insert, and package_by_id finds a parent's record in the package. The ids in the two maps belong
// to different databases and must not be mixed.
struct CategoryState {
    std::unordered_map<std::string, std::int64_t> by_name;
    std::unordered_map<std::int64_t, const PyValue*> package_by_id;
};

// Other types count as no id, so the text "5" does not link to category 5.
std::optional<std::int64_t> integer_id(const PyValue* v) {
    if (v && v->is_int()) return v->as_int();
    return std::nullopt;
}

// The parent is passed in as an id of this database, because the record's own "parent_id" is valid
// only inside the package.
Task<std::int64_t> insert_category(db::Executor& tx, CallerId caller, const PyValue& record,
                                   std::optional<std::int64_t> parent) {
    const PyValue* color = record.find("color");
    std::string color_text = json_value_truthy(color) ? json_value_to_front_matter_text(*color)
                                                      : std::string(kQuarantineColor);
    std::optional<std::int64_t> sort_order;
    // A missing or null sort order is stored as NULL, which differs from 0; a value that is no
    // usable integer becomes 0.
    if (const PyValue* s = record.find("sort_order"); s && !s->is_null()) sort_order = json_value_as_i64_or(s, 0);
    std::optional<std::string> icon;
    if (const PyValue* i = record.find("icon"); i && !i->is_null()) icon = json_value_to_front_matter_text(*i);
    const std::string name = backup_category_name(record);
    const std::string color16 = cut(color_text, 16);
    const bool pinned = json_value_truthy(record.find("is_pinned"));
    auto res = co_await tx.execute(
        "INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        caller, name, color16, parent, pinned, sort_order, icon);
    co_return static_cast<std::int64_t>(res.last_insert_id);
}

// Creates the category with its missing ancestors, farthest first.
Task<std::uint64_t> restore_category(db::Executor& tx, CallerId caller, const PyValue& category,
                                     CategoryState& cats) {
    // A category is matched by name. One that already exists keeps its colour, icon and parent,
    // and nothing is counted.
    if (cats.by_name.contains(backup_category_name(category))) co_return 0;
    // Runs from the category up towards its root, so the last element is the farthest ancestor
    // found so far.
    std::vector<const PyValue*> chain{&category};
    std::optional<std::int64_t> parent;
    for (;;) {
        const PyValue* last = chain.back();
        auto parent_id = integer_id(last->find("parent_id"));
        if (!parent_id) break;
        auto it = cats.package_by_id.find(*parent_id);
        // A parent id the package does not hold ends the climb, and that last record is created at
        // the top level.
        if (it == cats.package_by_id.end()) break;
        const PyValue* record = it->second;
        const std::string record_name = backup_category_name(*record);
        // Categories are told apart by name, so a parent with its child's name would make the
        // category its own parent.
        if (record_name == backup_category_name(*last)) break;
        // An ancestor the user already has becomes the point to attach to, and its own ancestors
        // are left alone.
        if (auto found = cats.by_name.find(record_name); found != cats.by_name.end()) {
            parent = found->second;
            break;
        }
        // Guards against a loop. If A names B as its parent and B names A, the chain stops at A,
        // B; then B is created at the top level and A below it.
        if (std::find(chain.begin(), chain.end(), record) != chain.end()) break;
        chain.push_back(record);
    }
    std::uint64_t created = 0;
    // Walks back down so that each parent's new id is known before its child is inserted. With C
    // under B under A and none stored, A, B and C are created in that order and the result is 3;
    // the later turns of A and B then add 0.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string name = backup_category_name(**it);
        // Catches a name that occurs twice further apart in the chain: the category made for the
        // first one is reused.
        if (auto found = cats.by_name.find(name); found != cats.by_name.end()) {
            parent = found->second;
            continue;
        }
        std::int64_t id = co_await insert_category(tx, caller, **it, parent);
        // Recorded at once so that later chains, and the rest of this one, find the category
        // instead of creating it again.
        cats.by_name[name] = id;
        parent = id;
        ++created;
    }
    co_return created;
}

using RestoredWordCount = std::pair<std::int64_t, std::int32_t>;  // new note id, words

// The word counts and the day's writing total as storing each restored
// note's count one after the other leaves them, in a few statements.
Task<void> store_restored_word_counts(Process& state, db::Executor& tx, CallerId caller,
                                      const std::vector<RestoredWordCount>& counts) {
    // Counts already stored for these notes, read in chunks so that no statement carries more than
    // kRestoreChunk ids.
    std::unordered_map<std::int64_t, std::int32_t> stored;
    for (std::size_t start = 0; start < counts.size(); start += kRestoreChunk) {
        const std::size_t n = std::min(kRestoreChunk, counts.size() - start);
        db::Params ids;
        ids.reserve(n);
        for (std::size_t i = 0; i < n; ++i) ids.emplace_back(counts[start + i].first);
        auto rows = co_await tx.fetch_all<std::tuple<std::int64_t, std::int32_t>>(
            "SELECT note_id, words FROM note_word_counts WHERE note_id IN (" + db::placeholders(n) + ")",
            std::move(ids));
        for (const auto& [id, words] : rows) stored.emplace(id, words);
    }
    std::vector<RestoredWordCount> inserts;
    std::vector<RestoredWordCount> updates;
    std::vector<std::int32_t> deltas;
    for (const auto& [id, words] : counts) {
        auto old = stored.find(id);
        if (old == stored.end()) {
            // A note without words and without a stored count needs neither a row nor a change to
            // the day's total.
            if (words <= 0) continue;
            inserts.emplace_back(id, words);
            deltas.push_back(words);
        } else if (old->second != words) {
            updates.emplace_back(id, words);
            // The day's total moves by the difference: a stored 120 and a new 100 give -20.
            deltas.push_back(words - old->second);
        }
    }
    for (std::size_t start = 0; start < inserts.size(); start += kRestoreChunk) {
        const std::size_t n = std::min(kRestoreChunk, inserts.size() - start);
        std::string sql = "INSERT INTO note_word_counts (note_id, user_id, words) VALUES ";
        db::Params params;
        params.reserve(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", (?, ?, ?)" : "(?, ?, ?)";
            params.emplace_back(inserts[start + i].first);
            params.emplace_back(caller);
            params.emplace_back(inserts[start + i].second);
        }
        // A count that was stored after the read above is overwritten instead of failing the
        // insert.
        sql += " ON DUPLICATE KEY UPDATE words = VALUES(words)";
        co_await tx.execute(sql, std::move(params));
    }
    for (const auto& [id, words] : updates)
        co_await tx.execute("UPDATE note_word_counts SET words = ? WHERE note_id = ?", words, id);
    // The total never goes below zero after a step, so only steps that all
    // add may be taken as one.
    const bool all_add = std::all_of(deltas.begin(), deltas.end(), [](std::int32_t d) { return d >= 0; });
    // Example: with a total of 5, the steps -10 and +20 give 0 and then 20, whereas their sum +10
    // would give 15. So one negative step keeps all of them separate.
    std::vector<std::int64_t> steps;
    if (all_add && !deltas.empty())
        steps.push_back(std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0}));
    else
        steps.assign(deltas.begin(), deltas.end());
    // The day's first row starts from the step or 0, whichever is larger, while an existing row is
    // changed by the signed step and held at 0 or above.
    for (std::int64_t delta : steps)
        co_await tx.execute(
            "INSERT INTO writing_daily (user_id, day, words, updated_at) VALUES (?, ?, ?, NOW()) "
            "ON DUPLICATE KEY UPDATE words = GREATEST(0, words + ?), updated_at = NOW()",
            caller, today_cst_string(state.clock), std::max<std::int64_t>(delta, 0), delta);
}

std::string quarantine_title(WallTime now) {
    std::string stamp = format_datetime(now);  // "%Y-%m-%dT%H:%M:%S"
    // Position 10 holds the "T", and the first 16 characters leave out the seconds:
    // "2031-04-05T09:30:12" becomes "2031-04-05 09:30" after the prefix.
    stamp[10] = ' ';
    return std::string(kQuarantinePrefix) + stamp.substr(0, 16);
}

}  // namespace

// The pointers lead into the given vector, which must outlive the map unchanged. Records without
// an integer id are left out, and for a repeated id the last record wins.
std::unordered_map<std::int64_t, const PyValue*> index_categories_by_id(const std::vector<PyValue>& categories) {
    std::unordered_map<std::int64_t, const PyValue*> out;
    for (const auto& c : categories)
        if (auto id = integer_id(c.find("id")); c.is_obj() && id) out[*id] = &c;
    return out;
}

// Lookup and insert both take names from here, so the trimmed and shortened form is the one
// compared. A record that is no object or has no name gives an empty name.
std::string backup_category_name(const PyValue& category) {
    const PyValue* name = category.find("name");
    if (!category.is_obj() || !name) return {};
    return cut(utf8::trim(json_value_to_front_matter_text(*name), true), 64);
}

namespace {

// The database phase in one transaction, with the asset files placed just
// before its commit. The notes of a library it replaces are removed in their
// turns, like any write of them: a save queued ahead is not lost under the
// restore, and one queued behind finds its note gone.
Task<RestoreResult> restore_rows(Process& state, const UserBackupPackage& package,
                                 std::optional<std::string_view> zip_bytes, std::string_view mode,
                                 CallerId caller) {
    // Anything that is neither of these is a merge; the caller has already refused unknown modes.
    const bool replace = mode == "replace";
    const bool copy = mode == "copy";

    // Staged before the transaction starts, so this work does not lengthen the time its locks are
    // held. Without zip bytes the restore leaves assets alone.
    std::optional<StagedAssets> staged;
    if (zip_bytes) {
        const std::filesystem::path upload_dir = state.config.paths->upload_dir;
        const std::string_view bytes = *zip_bytes;
        auto stage = [&upload_dir, bytes, caller, floor = state.disk_floor.get()] {
            return stage_backup_assets(upload_dir, caller, bytes, floor);
        };
        staged.emplace(co_await run_file_job(state, "assets", stage));
    }

    RestoreResult result;
    // Lives outside the body so that the failure path below can tell whether the asset folder was
    // changed.
    bool placed = false;
    WholeNotesBody body = [&](db::Transaction& tx, const std::vector<NoteId>&) -> Task<void> {
        // Starts from empty counts on each entry, so a repeated run of the body would not add to
        // an earlier one.
        result = RestoreResult{};
        // A second restore of the same user waits here, then sees the first one's notes.
        co_await tx.fetch_all<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
        if (replace) {
            // The notes found before the write are locked already, before
            // this first plain read, so their links read below are current;
            // one made since takes its turn here.
            auto stored = ids_from<NoteId>(
                co_await tx.fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ?", caller));
            auto locked = co_await lock_notes_for_write(state, tx, std::move(stored));
            co_await clear_user_library(tx, caller, locked.ids());
        }


        // Read after any clearing, so it reflects the library the package is really added to; the
        // category names below are read late for the same reason.
        auto known = co_await load_existing_note_refs(tx, caller, package.notes);

        CategoryState cats;
        auto rows = co_await tx.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT name, id FROM categories WHERE user_id = ?", caller);
        for (auto& [name, id] : rows) cats.by_name[name] = id;
        cats.package_by_id = index_categories_by_id(package.categories);

        result.mode = std::string(mode);
        std::optional<std::int64_t> quarantine_id;
        if (copy) {
            const std::string title = quarantine_title(now_cst_secs(state.clock));
            std::string name = title;
            // If the title is taken, "(2)" is appended, then "(3)" and so on until a name is free.
            // Two copies made within the same minute would otherwise share a title.
            for (int n = 2; cats.by_name.contains(name); ++n) name = title + " (" + std::to_string(n) + ")";
            name = cut(name, 64);
            auto res = co_await tx.execute("INSERT INTO categories (user_id, name, color) VALUES (?, ?, '#6c757d')",
                                           caller, name);
            quarantine_id = static_cast<std::int64_t>(res.last_insert_id);
            // In copy mode this is the only category made from here, so the package's own category
            // records are not restored.
            cats.by_name[name] = *quarantine_id;
            ++result.categories_created;
            result.quarantine_category = name;
        } else {
            for (const auto& c : package.categories) result.categories_created += co_await restore_category(tx, caller, c, cats);
        }

        // Counted on the blocking pool, several notes at a time.
        std::vector<std::int32_t> words(package.notes.size());
        // Each index writes just its own element of words, so the threads need no lock. Notes that
        // will be skipped keep 0, which is not used.
        auto count = [&state, &package, &known, &words] {
            parallel_for(state.runtime, package.notes.size(), kWordCountHelpers, [&](std::size_t i) {
                if (!known.contains(package.notes[i].id)) words[i] = count_words(package.notes[i].content);
            });
            return true;
        };
        co_await run_file_job(state, "word count", count);

        // One reading serves the whole restore, so all notes without times of their own, and all
        // trashed ones, carry the same moment.
        const WallTime now = now_cst_secs(state.clock);
        NoteIdMap note_ids;
        std::vector<RestoredWordCount> counts;
        for (std::size_t index = 0; index < package.notes.size(); ++index) {
            const BackupNote& note = package.notes[index];
            // A note the user already has is left as it is: neither its content nor its category
            // links are brought in.
            if (known.contains(note.id)) {
                ++result.skipped;
                continue;
            }
            const std::string ref = restore_note_ref(NoteId{note.id});
            std::string category;
            if (copy)
                category = *result.quarantine_category;
            else if (!note.categories.empty())
                category = cut(note.categories.front(), 64);
            // Reached when the note has no category or its first one is empty, so the note's
            // category text is never stored empty.
            if (category.empty()) category = std::string(kDefaultCategory);
            std::optional<std::string> properties;
            // An empty object is stored as NULL, the same as no properties at all.
            if (note.properties && note.properties->size() > 0) properties = render_json_as_yaml_value(*note.properties);
            std::optional<WallTime> deleted_at;
            // A copy brings trashed notes back as live ones. In the other modes they stay in the
            // trash, dated at the restore.
            if (note.trashed && !copy) deleted_at = now;
            // The package's times are kept, or the restore's (the note is then
            // marked for sync).
            NoteInsert restored;
            restored.client_ref = ref;
            restored.title = note.title;
            restored.content = note.content;
            restored.category = category;
            restored.tags = note.tags;
            restored.is_pinned = note.pinned;
            restored.importance = static_cast<std::int32_t>(note.importance);
            restored.icon = note.icon;
            restored.properties = properties;
            restored.created_at = db::DateTime::from_local(note.created.value_or(now));
            restored.updated_at = db::DateTime::from_local(note.updated.value_or(now));
            if (deleted_at) restored.deleted_at = db::DateTime::from_local(*deleted_at);
            const auto new_id = (co_await insert_note(state, tx, restored)).value;
            // Maps package ids to new ids for the data sections restored below; skipped notes have
            // no entry.
            note_ids[note.id] = new_id;

            // The e-book value names its note by id, which is known only after the insert, so the
            // properties are written a second time with the new id and reference.
            if (note.properties && json_value_truthy(note.properties->find("ebook"))) {
                PyValue props = *note.properties;
                const PyValue* old = props.find("ebook");
                PyValue ebook = old->is_obj() ? *old : PyValue::object();
                ebook.set("server_id", new_id);
                ebook.set("server_ref", ref);
                props.set("ebook", std::move(ebook));
                co_await tx.execute("UPDATE notes SET properties = ? WHERE id = ?", render_json_as_yaml_value(props),
                                    new_id);
            }

            if (copy) {
                co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", new_id,
                                    *quarantine_id);
            } else {
                // Names are compared after the cut: two that differ only beyond character 64
                // become the same category, and linking the note to it twice is avoided.
                std::unordered_set<std::string> linked;
                for (const auto& raw : note.categories) {
                    std::string name = cut(raw, 64);
                    if (!linked.insert(name).second) continue;
                    // Goes by name, since a note in the package lists category names rather than
                    // ids.
                    std::int64_t category_id = co_await ensure_category_by_name(tx, caller, name);
                    co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", new_id,
                                        category_id);
                }
            }
            counts.emplace_back(new_id, words[index]);
            ++result.applied;
        }
        co_await store_restored_word_counts(state, tx, caller, counts);

        // Habits are restored in each of the three modes, unlike the data sections and settings
        // below, which a merge or copy leaves as they are.
        result.habits = co_await restore_habits_section(tx, caller, package.habits, package.habit_days);

        if (replace) {
            co_await restore_data_sections(tx, caller, package.sections, note_ids, package.plugin_data, state.clock);
            if (package.settings_json && !package.settings_json->empty()) {
                auto parsed = parse_package_value(*package.settings_json);
                // Settings that do not parse to an object are passed over and the user's present
                // ones stay; otherwise the text is stored exactly as the package has it.
                if (parsed && parsed->is_obj()) {
                    auto row = co_await tx.fetch_optional<std::int64_t>(
                        "SELECT user_id FROM user_settings WHERE user_id = ? LIMIT 1", caller);
                    if (row)
                        co_await tx.execute("UPDATE user_settings SET settings = ? WHERE user_id = ?",
                                            *package.settings_json, caller);
                    else
                        co_await tx.execute("INSERT INTO user_settings (user_id, settings) VALUES (?, ?)", caller,
                                            *package.settings_json);
                }
            }
            result.replaced = true;
        }

        if (staged) {
            result.assets = RestoreAssetCounts{staged->restored, staged->skipped};
            // Placed last before the commit; a failed commit puts the folder back.
            auto place = [&staged] {
                staged->place();
                return true;
            };
            co_await run_file_job(state, "assets", place);
            // Set once place() has returned, so undo() below runs only after a completed
            // placement.
            placed = true;
        }
    };
    std::exception_ptr failed;
    try {
        // The user's notes are found first, so the write locks them before it
        // reads anything of them.
        std::vector<NoteId> stored;
        // A merge or copy changes no existing note, so it passes an empty list and has none locked
        // up front.
        if (replace)
            stored = ids_from<NoteId>(
                co_await state.pool.fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ?", caller));
        co_await write_notes_whole(state, caller, std::move(stored), body);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Placing is the last step of the body, so a failure with this flag set came after it,
        // while the transaction was being finished.
        if (placed) {
            auto undo = [&staged] {
                staged->undo();
                return true;
            };
            co_await state.runtime.blocking(undo);
        }
        std::rethrow_exception(failed);
    }
    co_return result;
}

}  // namespace

// Runs the checks that can refuse a package before it writes anything, and stores e-book files
// before the rows that name them, so a committed note does not point to a missing book.
Task<RestoreResult> apply_backup_restore(AppState& state, const UserBackupPackage& package,
                                         std::optional<std::string_view> zip_bytes, std::string_view mode,
                                         CallerId caller, const Event* gone) {
    if (mode != "merge" && mode != "copy" && mode != "replace") throw bad_request(kUnknownRestoreMode);

    // Held by this frame until it ends, so the clean-up after a failure also runs within the slot.
    auto slot = std::make_unique<PackageJobSlot>(state.backup->package_jobs);
    if (!co_await slot->enter(state.runtime, state.backup->package_job_wait, gone))
        refuse_wait(gone, "a backup restore", kPackageJobsBusy, kPackageJobsRetrySeconds);

    // Asset paths that cannot all be placed refuse the package before anything is written.
    if (zip_bytes) {
        const std::filesystem::path upload_dir = state.config.paths->upload_dir;
        const std::string_view bytes = *zip_bytes;
        auto paths = [&upload_dir, bytes, caller] {
            check_backup_asset_paths(upload_dir, caller, bytes);
            return true;
        };
        co_await run_file_job(state, "assets", paths);
    }

    auto check = [&package] { return check_ebooks(package); };
    std::vector<CheckedEbook> ebooks = co_await run_file_job(state, "ebook", check);
    // The store's turn on each file is held until the notes that use it are
    // committed, so a removal of the same content cannot unlink it between.
    std::set<std::string> checksums;
    for (const auto& e : ebooks) checksums.insert(e.file->file_name.substr(0, e.file->file_name.find('.')));
    std::vector<reading::EbookGates::Hold> holds;
    holds.reserve(checksums.size());
    for (const auto& sha : checksums)
        holds.push_back(co_await state.ebook_gates->lock_file(state.runtime, caller, sha, gone));

    // Files this run added. The save jobs append to it from the blocking pool, but each is awaited
    // before the next starts, so it needs no lock.
    std::vector<std::filesystem::path> created;
    std::exception_ptr failed;
    RestoreResult result;
    try {
        for (const auto& e : ebooks) {
            auto save = [&state, &e, &created, caller] {
                auto stored = reading::ebook_user_dir(state.config.paths->data_dir, caller) / e.file->file_name;
                // Asks for disk room before each file and keeps the answer until the save is over;
                // without room the restore is refused.
                const auto room = state.disk_floor->take(stored, e.file->bytes.size());
                if (!room) throw disk_floor_refusal();
                std::error_code ec;
                // Has to be asked before saving, because afterwards the file exists either way. A
                // file that was there already stays off the list, since other notes may use it.
                const bool existed = std::filesystem::exists(stored, ec);
                reading::save_ebook_file(state.config.paths->data_dir, caller, e.file->bytes, e.format);
                if (!existed) created.push_back(std::move(stored));
                return true;
            };
            co_await run_file_job(state, "ebook", save);
        }
        result = co_await restore_rows(state, package, zip_bytes, mode, caller);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // A failed restore leaves no e-book file that was not there before.
        auto drop = [&created] {
            for (const auto& p : created) {
                // A file that cannot be removed is passed over, so the remaining ones are still
                // dropped and the caller gets the original failure.
                std::error_code ec;
                std::filesystem::remove(p, ec);
            }
            return true;
        };
        // The holds on the digests are still in place here, so another holder cannot start using a
        // file while it is being removed.
        co_await state.runtime.blocking(drop);
        std::rethrow_exception(failed);
    }
    co_return result;
}

}  // namespace pagelark::services::backup
