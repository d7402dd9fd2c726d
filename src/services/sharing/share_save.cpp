/*
 * Saves a note opened through a share link as a new note, with its own copies of the uploaded
 * files it links to. The files are copied first, because the new note must be stored with the
 * rewritten links. The note, its category and the share's save counter are then written in one
 * transaction. If that fails, the copied files are deleted and the error is passed on; if it
 * succeeds, the word count and the share's milestones are updated.
 */
#include "services/sharing/share_save.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/regex.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"
#include "services/sharing/share_points.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

namespace fs = std::filesystem;

// Limits the files copied in one save. Links beyond it keep pointing at the sharer's files.
constexpr std::size_t kMaxCopies = 50;

// Compiled on first use and then shared. copy_linked_uploads reads the groups by number, so their
// order matters: owner, directory, name. The name may contain slashes and dots but no "?", so a
// "?via=" tail stays outside the match.
const Regex& upload_link_re() {
    static const Regex r(
        R"(/uploads/users/(?P<owner>\d+)/(?P<dir>notes|audios|models|attachments)/(?P<name>[A-Za-z0-9_][A-Za-z0-9_./\-]*))");
    return r;
}

// The name pattern also takes in a full stop that ends a sentence: "a.png." must be looked up as
// "a.png".
std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Compares whole path components, so "/data/up2/x" is not inside "/data/up" although the text
// begins alike. Both paths should be resolved beforehand, since ".." and links are not interpreted
// here.
bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), i = p.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == p.end() || *r != *i) return false;
    return true;
}

bool is_via_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every occurrence of `from` (and a "?via=..." right after it) becomes `to`.
std::string replace_link(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t last = 0, at = 0;
    while ((at = text.find(from, last)) != std::string_view::npos) {
        out.append(text.substr(last, at - last));
        out.append(to);
        std::size_t end = at + from.size();
        // The tail belongs to the old link and has to go with it. "a.png?via=k1)" loses "?via=k1"
        // and keeps the bracket; a bare "?via=" with no value is left as text.
        if (text.substr(end).starts_with("?via=")) {
            std::size_t v = end + 5;
            while (v < text.size() && is_via_char(text[v])) ++v;
            if (v > end + 5) end = v;
        }
        last = end;
    }
    out.append(text.substr(last));
    return out;
}

// The result is relative to the upload root and has the shape upload_link_re accepts, so the copy
// can itself be copied when the new note is shared. For example, an image saved by user 7 becomes
// users/7/notes/img_, then milliseconds, a random part and the extension.
std::string new_relative_path(std::string_view dir, CallerId saver, std::string_view ext, WallTime now) {
    if (dir == "attachments") {
        auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
        auto tod = std::chrono::hh_mm_ss(std::chrono::floor<std::chrono::seconds>(now - std::chrono::floor<std::chrono::days>(now)));
        return fmt::format("users/{}/attachments/{:04}/{:02}/att_{:04}{:02}{:02}_{:02}{:02}{:02}_{}.{}", saver.value,
                           static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                           static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                           static_cast<unsigned>(day.day()), tod.hours().count(), tod.minutes().count(),
                           tod.seconds().count(), random_hex(4), ext);
    }
    // Attachments have returned above, so of the directories the pattern allows, "models" is what
    // remains for "mdl".
    std::string_view prefix = dir == "notes" ? "img" : dir == "audios" ? "aud" : "mdl";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("users/{}/{}/{}_{}_{}.{}", saver.value, dir, prefix, ms, random_hex(3), ext);
}

}  // namespace

// Works link by link: one that cannot be copied keeps its old address and the rest go on. It does
// blocking file work, so it belongs off the coroutine threads. The returned list of files lets the
// caller undo the copies.
CopiedLinks copy_linked_uploads(const fs::path& upload_root, std::string_view content, UserId share_owner,
                                CallerId saver, WallTime now) {
    CopiedLinks out{std::string(content), {}};
    // Spares notes without uploads any access to the disk.
    if (content.find("/uploads/users/") == std::string_view::npos) return out;
    std::error_code ec;
    // Resolved once so that is_within compares two real paths. If the root cannot be resolved, the
    // text is returned unchanged.
    fs::path root = fs::canonical(upload_root, ec);
    if (ec) return out;
    std::unordered_set<std::string> handled;
    std::vector<std::pair<std::string, std::string>> rewrites;
    upload_link_re().each(content, [&](const Regex::Match& m) {
        std::string link(strip_trailing_dots(content.substr(m.start(), m.end() - m.start())));
        // One copy serves all repeats, since replace_link changes each occurrence. Recording the
        // link before the checks also means a rejected one is not tried again.
        if (!handled.insert(link).second) return true;
        if (rewrites.size() >= kMaxCopies) return false;
        auto owner_text = m.group(content, 1);
        std::int64_t owner = 0;
        auto [p, perr] = std::from_chars(owner_text.data(), owner_text.data() + owner_text.size(), owner);
        // Also skips an owner number too large for 64 bits.
        if (perr != std::errc{} || p != owner_text.data() + owner_text.size()) return true;
        auto dir = m.group(content, 2);
        auto name = strip_trailing_dots(m.group(content, 3));
        std::string rel = link.substr(std::string_view("/uploads/").size());
        // The files must belong to the person who shared the note: a link to somebody else's
        // upload in the text is left as it is. The name pattern permits "..", so it is refused
        // here.
        if (owner != share_owner.value || rel.find('\\') != std::string::npos || rel.find("..") != std::string::npos)
            return true;
        std::error_code e;
        // Resolving follows symbolic links, so the check below sees where the file really lies and
        // one leading out of the root is skipped. A missing file sets the error and is skipped
        // too.
        fs::path source = fs::canonical(root / rel, e);
        if (e || !is_within(root, source) || !fs::is_regular_file(source, e)) return true;
        auto dot = name.rfind('.');
        std::string ext = first_chars(dot == std::string_view::npos ? name : name.substr(dot + 1), 16);
        std::string new_rel = new_relative_path(dir, saver, ext, now);
        fs::path dest = root / new_rel;
        fs::create_directories(dest.parent_path(), e);
        if (e) return true;
        // A copy that fails partway is removed, so the list and the rewritten links name complete
        // files.
        if (!fs::copy_file(source, dest, fs::copy_options::none, e) || e) {
            fs::remove(dest, e);
            return true;
        }
        out.files.push_back(dest);
        rewrites.emplace_back(std::move(link), "/uploads/" + new_rel);
        return true;
    });
    for (const auto& [from, to] : rewrites) out.content = replace_link(out.content, from, to);
    return out;
}

// Expired or cancelled links are refused by resolve_share_token before anything is copied or
// written.
Task<std::int64_t> save_shared_note(Process& state, CallerId caller, std::string_view token) {
    auto [share, note] = co_await resolve_share_token(state, token);
    if (share.owner_id == caller.value) throw conflict("这是你自己分享的笔记，无需保存");
    auto shown = shared_text(share, note);
    auto now = now_cst(state.clock);
    // The job holds its own values because it runs elsewhere. It takes shown.content with it, so
    // from here on the text to use is copied.content.
    auto job = [root = state.config.paths->upload_dir, content = std::move(shown.content), owner = share.owner_id,
                caller, now] { return copy_linked_uploads(root, content, UserId{owner}, caller, now); };
    CopiedLinks copied = co_await state.runtime.blocking(std::move(job));
    std::int64_t note_id = 0;
    std::exception_ptr failure;
    try {
        // Captures by reference, so the locals it uses must outlive write_notes. The note id is
        // handed out through note_id.
        NoteWriteBody save = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
            NoteInsert saved;
            saved.title = shown.title;
            saved.content = copied.content;
            saved.category = "默认分类";
            saved.tags = shown.tags;
            saved.importance = note.importance;
            note_id = (co_await insert_note(state, tx, saved)).value;
            const auto category_id = co_await ensure_category_by_name(tx, caller, "默认分类");
            co_await tx.execute("INSERT IGNORE INTO note_categories (note_id, category_id) VALUES (?, ?)", note_id,
                                category_id);
            // Sharing the transaction with the insert means the counter rises only if the note is
            // really stored.
            co_await tx.execute("UPDATE note_shares SET save_count = save_count + 1 WHERE id = ?", share.id);
        };
        co_await write_notes(state, caller, {}, save);
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the error is kept and the cleanup
        // waits until after it.
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing of the save stays: the copies go with the rolled-back note.
        auto cleanup = [files = copied.files] {
            // Deletion errors are swallowed so that they cannot replace the original failure,
            // which is rethrown below.
            std::error_code e;
            for (const auto& f : files) std::filesystem::remove(f, e);
        };
        co_await state.runtime.blocking(std::move(cleanup));
        std::rethrow_exception(failure);
    }
    co_await update_note_word_count(state, copied.content, caller, NoteId{note_id});
    // The note is saved: a failed re-read only skips the milestones.
    std::optional<NoteShareRow> fresh;
    try {
        // share was read before the counter went up, so the milestones need the row as it is now.
        fresh = co_await fetch_share_by_id(state, ShareId{share.id});
    } catch (const std::exception&) {
        fresh.reset();
    }
    if (fresh) co_await check_share_milestones(state, *fresh);
    co_return note_id;
}

}  // namespace pagelark::services::sharing
