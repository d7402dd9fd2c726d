// The .env reader: any text loads or stops at a bad line without crashing;
// what it sets is readable, and database URLs from it are checked and masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MapEnvironment env;
    env.vars["KEPT"] = "original";
    (void)load_dotenv_text(text, env);
    if (env.vars.at("KEPT") != "original") std::abort();
    for (const auto& [key, value] : env.vars) {
        (void)check_database_url_scheme(value);
        (void)mask_url_password(value);
    }
    (void)check_database_url_scheme(text);
    (void)mask_url_password(text);
    return 0;
}
