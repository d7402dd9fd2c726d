#pragma once
// Saving a shared note into the caller's library, with copies of the
// sharer's files it links to.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

struct CopiedLinks {
    std::string content;                       // links pointed at the copies
    std::vector<std::filesystem::path> files;  // the copies made
};

// Copies the owner's files that the content links to (at most 50) into the
// saver's upload area and rewrites every occurrence of each copied link,
// a "?via=" token after it included. Blocking: run on the blocking pool.
CopiedLinks copy_linked_uploads(const std::filesystem::path& upload_root, std::string_view content,
                                UserId share_owner, CallerId saver, WallTime now);

// The new note's id.
Task<std::int64_t> save_shared_note(Process& state, CallerId caller, std::string_view token);

}  // namespace pagelark::services::sharing
