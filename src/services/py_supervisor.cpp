/*
 * Decides at start-up whether the Python back end is supervised: the PYTHON_SUPERVISE switch and
 * the fallback URL become off, settings or an error text.
 */
#include "services/py_supervisor.hpp"

#include <cstdlib>
#include <string_view>

#include "config.hpp"

namespace pagelark::services {

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Takes 1 or any casing of "true", so " TRUE " turns it on while "yes" leaves it off.
bool flag_on(std::string_view v) {
    v = trim(v);
    if (v == "1") return true;
    if (v.size() != 4) return false;
    const char* t = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(v[i])) != t[i]) return false;
    }
    return true;
}
}  // namespace

SupervisorDecision load_python_supervisor_config(const Config& config) {
    const char* raw = std::getenv("PYTHON_SUPERVISE");
    // The null test comes first, as a string_view can't be built from a null pointer.
    if (!raw || !flag_on(raw)) return std::monostate{};
    if (!config.python_fallback_url) {
        return std::string(
            "PYTHON_SUPERVISE=1 需要 PYTHON_FALLBACK_URL：standalone 模式没有 Python 回退进程可守护");
    }
    return PythonSupervisorConfig{*config.python_fallback_url};
}

}  // namespace pagelark::services
