#pragma once
// The process's secret: it signs the tokens and download passes, and the key
// that seals users' backup passwords comes from it when none is set.
#include <string>

namespace pagelark {

struct SecretSettings {
    std::string secret_key;
};

}  // namespace pagelark
