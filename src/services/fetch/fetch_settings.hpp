#pragma once
// The guarded fetch's settings.
#include <cstdint>
#include <string>
#include <vector>

#include "services/fetch/test_host.hpp"

namespace pagelark {

struct FetchSettings {
    // FETCH_GUARD_TEST_HOSTS: "name.test=127.0.0.1:port,..." (empty in
    // production): lets tests reach their fakes through the guarded fetch.
    std::vector<FetchTestHost> fetch_guard_test_hosts;
    // The proxy of guarded fetches: the first of HTTPS_PROXY, https_proxy,
    // HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy that is set and usable.
    std::string fetch_proxy_url;
    // Guarded fetches running at once: in all (FETCH_SLOTS), for one user
    // (FETCH_USER_SLOTS; background work and all callers without a sign-in
    // together have a share of that size too), and for one client address
    // among callers without a sign-in (FETCH_ADDRESS_SLOTS).
    std::uint32_t fetch_slots = 32;
    std::uint32_t fetch_user_slots = 8;
    std::uint32_t fetch_address_slots = 4;
};

}  // namespace pagelark
