#pragma once
// Whether a caller may view, comment on or edit a note that may be someone
// else's: the owner always; others by their note_collaborators permission.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct NoteAccess {
    std::string title;
    UserId owner;  // 0 when the note has no owner
    bool is_owner = false;
};

// "view" 1, "comment" 2, "edit" 3, "owner" 4, anything else 0.
int permission_rank(std::string_view permission) noexcept;

// Throws NotFound "笔记未找到" (missing, trashed, stranger, too low a
// permission), Locked "该笔记已上锁，仅作者可见" for a collaborator on a locked
// note; database errors pass on.
Task<NoteAccess> check_note_access(Process& state, CallerId caller, NoteId note, std::string_view required);

}  // namespace pagelark::services
