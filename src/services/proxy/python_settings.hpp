#pragma once
// The Python back end's settings.
#include <optional>
#include <string>

namespace pagelark {

struct PythonSettings {
    // Where unported routes go (no trailing slash); unset: answered 404.
    std::optional<std::string> python_fallback_url;
};

}  // namespace pagelark
