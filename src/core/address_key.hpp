#pragma once
// The key of a client address in the bounds and limits kept per address.
#include <string>
#include <string_view>

namespace pagelark {

// IPv6 addresses by their /64 (one client commonly has the whole of it),
// anything else as it is; at most 64 characters of the text.
std::string address_share_key(std::string_view address);

}  // namespace pagelark
