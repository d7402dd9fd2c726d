/*
 * Turns JSON bodies and the download query into plain structs, and checks snapshot labels byte by
 * byte; each reader fetches its members in a fixed order.
 */
#include "services/server_backup/request_bodies.hpp"

namespace pagelark::services::server_backup {

BackupVerifyIn BackupVerifyIn::read(PyFields& in) {
    BackupVerifyIn out;
    out.file = in.text_or("file", "");
    if (const PyValue* file = in.member("file"); file && !file->is_str()) return out;
    out.deep = in.bool_or("deep", false);
    return out;
}

BackupRunIn BackupRunIn::read(PyFields& in) {
    BackupRunIn out;
    // The struct's own initializer serves as the fallback, so the default kind is set in the
    // header alone.
    out.kind = in.text_or("kind", out.kind);
    out.label = in.text_or("label", "");
    return out;
}

ServerRestoreIn ServerRestoreIn::read(PyFields& in) {
    ServerRestoreIn out;
    // A required member that yields no text becomes "" and reading goes on, so the later members
    // are still looked at.
    out.file = in.text("file").value_or("");
    out.scope = in.text_or("scope", out.scope);
    out.exact = in.bool_or("exact", false);
    out.confirm = in.text_or("confirm", "");
    return out;
}

BackupDeleteIn BackupDeleteIn::read(PyFields& in) { return {in.text("file").value_or("")}; }

ExternalSyncIn ExternalSyncIn::read(PyFields& in) { return {in.text_or("path", "")}; }

ExternalInitIn ExternalInitIn::read(PyFields& in) {
    ExternalInitIn out;
    out.path = in.text("path").value_or("");
    out.sync_now = in.bool_or("sync_now", true);
    return out;
}

BackupDownloadQuery BackupDownloadQuery::read(PyQuery& q) { return {q.text("file").value_or("")}; }

bool is_valid_snapshot_label(std::string_view label) {
    // Length counts bytes: 40 pass, 41 fail. The explicit ASCII ranges below keep the result
    // independent of the locale.
    if (label.empty() || label.size() > 40) return false;
    for (char c : label)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace pagelark::services::server_backup
