#pragma once
// The console's JSON bodies, each read member by member with the Python
// back end's 422 issues (core/py_fields.hpp): a member that is absent takes
// its default, any other value of the wrong type (null included) is its
// issue; booleans are read laxly.
#include <string>
#include <string_view>

#include "core/py_fields.hpp"

namespace pagelark::services::server_backup {

// No file: the verify job over every package; else that one package.
// A file that is no text is answered alone: deep is not looked at then.
struct BackupVerifyIn {
    std::string file;
    bool deep = false;
    static BackupVerifyIn read(PyFields& in);
};

struct BackupRunIn {
    std::string kind = "backup";
    std::string label;
    static BackupRunIn read(PyFields& in);
};

struct ServerRestoreIn {
    std::string file;  // required
    std::string scope = "all";
    bool exact = false;
    std::string confirm;
    static ServerRestoreIn read(PyFields& in);
};

struct BackupDeleteIn {
    std::string file;  // required
    static BackupDeleteIn read(PyFields& in);
};

// No path: the targets the sync script knows.
struct ExternalSyncIn {
    std::string path;
    static ExternalSyncIn read(PyFields& in);
};

struct ExternalInitIn {
    std::string path;  // required
    bool sync_now = true;
    static ExternalInitIn read(PyFields& in);
};

// ?file= of the download, required.
struct BackupDownloadQuery {
    std::string file;
    static BackupDownloadQuery read(PyQuery& q);
};

bool is_valid_snapshot_label(std::string_view label);

}  // namespace pagelark::services::server_backup
