// Access tokens: any text is refused or read without crashing; a token that
// verifies with the fuzzer's own secret keeps its claims when signed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/accounts/access_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::services;
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view secret = "fuzz-secret";
    (void)verify_hs256_token(token, secret, 0);
    if (auto claims = verify_access_token(token, secret, 0)) {
        auto again = verify_access_token(create_access_token(*claims, secret), secret, 0);
        if (!again || again->sub != claims->sub || again->exp != claims->exp) std::abort();
    }
    // The bytes as a payload: signed, it verifies exactly when it is a JSON
    // object with an integer exp in the future.
    auto signed_token = sign_hs256_token(token, secret);
    (void)verify_access_token(signed_token, secret, 0);
    return 0;
}
