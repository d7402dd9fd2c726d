#pragma once
// What every server backup header names without needing its definition.
#include <filesystem>

namespace pagelark {
struct AppState;
struct Process;
struct Config;
}  // namespace pagelark

namespace pagelark::platform {
class Volumes;
}

namespace pagelark::services::server_backup {
namespace fs = std::filesystem;
}
