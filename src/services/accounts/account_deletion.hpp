#pragma once
// Deleting an account: every row that belongs to the user or points at it,
// in one transaction, and the user's upload folder.
#include <cstdint>
#include <string>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The answer of the deletion.
struct AccountDeleted {
    std::string message;
    std::uint64_t deleted_rows = 0;
};
PAGELARK_RECORD(AccountDeleted, message, deleted_rows)

// The body of the deletion, {"password": ...} of 1 to 64 characters.
struct DeleteAccountIn {
    std::string password;
    // The body's media type is looked at before its bytes are: a body of
    // another type is refused as text (invalid UTF-8 replaced), and a JSON
    // null is a value that is no object. Non-finite numbers read as null.
    static PyValue document(const PyBodyText& body);
    static DeleteAccountIn read(PyFields& in);
};

// Deletes the caller's account and all its data once the password is
// right; desktop mode and the system accounts (by the name the caller is
// signed in with, `signed_in`) are refused.
Task<AccountDeleted> delete_account(Process& state, CallerId caller, const db::UserRow& signed_in, DeleteAccountIn in);

// Gives the number of rows removed from the user's own tables.
Task<std::uint64_t> delete_account_rows(Process& state, const db::UserRow& row);
// uploads/users/<id>, when it is a real folder (a symbolic link is left alone).
Task<void> remove_user_upload_dir(Process& state, CallerId caller);


}  // namespace pagelark::services
