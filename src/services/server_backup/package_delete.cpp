/*
 * Removes a manual snapshot once three checks pass: its mode is "manual", no job is active, and no
 * other package builds on it. The job check is made twice, first without and then with the
 * registry lock, around the slow search for chain bases.
 */
#include "services/server_backup/package_delete.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/db_settings.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "state.hpp"

namespace pagelark::services::server_backup {

std::vector<std::string> list_chain_base_files(const fs::path& backups) {
    auto catalog = PackageCatalog::load(backups);
    std::vector<std::string> out;
    for (const auto& p : catalog.packages()) {
        auto chain = catalog.chain_of(p);
        // No chain means a missing base, and a chain of one is a full package standing alone;
        // neither depends on another file.
        if (!chain || chain->size() < 2) continue;
        // The front of a chain is its full package. Several increments may share it, hence the
        // duplicate test.
        auto name = file_name_text(chain->front());
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

DeleteOutcome delete_server_backup_file(AppState& state, const fs::path& backups, const fs::path& package) {
    auto refused = [](int status, std::string message) {
        return DeleteOutcome{DeleteOutcome::Kind::Refused, status, std::move(message)};
    };
    auto manifest = read_backup_manifest(backups);
    PyValue info = read_backup_package_info(package, manifest);
    const PyValue* mode = info.find("mode");
    // The mode comes from the merged package info, so a manifest can override what the file name
    // says.
    if (!mode || !mode->is_str() || mode->as_str() != "manual")
        return refused(400, "只能删除手动快照——每日 / 每周备份由系统自动轮转");
    constexpr std::string_view kBusy = "有任务在运行，稍后再删";
    if (read_backup_job_state(state.server_backup->jobs, backups, state.config.db->database_url).active)
        return refused(409, std::string(kBusy));
    std::string name = file_name_text(package);
    // Opens the packages to read their modes, so it runs before the lock is taken.
    auto bases = list_chain_base_files(backups);
    if (std::find(bases.begin(), bases.end(), name) != bases.end())
        return refused(409, "还有增量包以这份快照为底座，删了会断链");
    std::unique_lock lock(state.server_backup->jobs.mutex);
    if (read_backup_job_state(state.server_backup->jobs, backups, lock, state.config.db->database_url).active)
        return refused(409, std::string(kBusy));
    // The file goes first: if that fails, the manifest entry still describes an existing package.
    if (std::remove(package.c_str()) != 0)
        return DeleteOutcome{DeleteOutcome::Kind::Failed, 0, std::string("删除失败: ") + std::strerror(errno)};
    remove_backup_manifest_entry(backups, {name});
    return {};
}

}  // namespace pagelark::services::server_backup
