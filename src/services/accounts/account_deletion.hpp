#pragma once
// Deleting an account: every row that belongs to the user or points at it,
// in one transaction, and the user's upload folder.
#include <cstdint>
#include <string>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Gives the number of rows removed from the user's own tables.
Task<std::uint64_t> delete_account_rows(Process& state, const db::UserRow& row);
// uploads/users/<id>, when it is a real folder (a symbolic link is left alone).
Task<void> remove_user_upload_dir(Process& state, CallerId caller);

// The answer of the deletion.
struct AccountDeleted {
    std::string message;
    std::uint64_t deleted_rows = 0;
};
PAGELARK_RECORD(AccountDeleted, message, deleted_rows)

}  // namespace pagelark::services
