/*
 * Decides with at most two queries whether a caller may use a note: the first reads the note's
 * owner and lock, the second, for a caller who is not the owner, the permission row.
 */
#include "services/notes/note_access.hpp"

#include <optional>
#include <tuple>

#include "error.hpp"
#include "process.hpp"

namespace pagelark::services {

int permission_rank(std::string_view permission) noexcept {
    if (permission == "view") return 1;
    if (permission == "comment") return 2;
    if (permission == "edit") return 3;
    if (permission == "owner") return 4;
    return 0;
}

Task<NoteAccess> check_note_access(Process& state, CallerId caller, NoteId note_ref, std::string_view required) {
    using NoteHead = std::tuple<std::optional<std::int64_t>, std::string, bool>;
    auto note = co_await state.pool.fetch_optional<NoteHead>(
        "SELECT user_id, title, is_locked FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note_ref);
    std::optional<std::string> permission;
    bool is_owner = false;
    if (note) {
        is_owner = std::get<0>(*note).value_or(0) == caller.value;
        if (!is_owner)
            permission = co_await state.pool.fetch_optional<std::string>(
                "SELECT permission FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", note_ref,
                caller);
    }
    if (!note) throw not_found("笔记未找到");
    NoteAccess access{std::get<1>(*note), UserId{std::get<0>(*note).value_or(0)}, is_owner};
    if (is_owner) co_return access;
    // "edit" ranks 3, so a collaborator with "comment", 2, is refused; an unknown permission ranks
    // 0, below "view".
    if (!permission || permission_rank(*permission) < permission_rank(required)) throw not_found("笔记未找到");
    // Tested last, so that only a collaborator with enough rights learns of the lock; a stranger
    // gets the same answer as for a missing note.
    if (std::get<2>(*note)) throw locked("该笔记已上锁，仅作者可见");
    co_return access;
}

}  // namespace pagelark::services
