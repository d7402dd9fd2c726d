#pragma once
// Book sources as the engine reads them: the profile of one operation on a
// source, request templates ("url,{options}" with {{key}} and {{page}}),
// links found on pages, and the text encodings of requests and pages.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::fetch {
class FetchClient;
}

namespace pagelark::services::bookstore {

// One way of sending a request: the connection mode ("direct" or "proxy")
// and an optional User-Agent that replaces the profile's.
struct FetchAttempt {
    std::string mode;
    std::optional<std::string> user_agent;
    bool operator==(const FetchAttempt&) const = default;
};

// Cookies a site set, sent back to the same host by later requests of the
// same client.
struct CookieJar {
    std::mutex mu;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_host;
    void store(const std::string& host, std::string_view set_cookie);
    std::string header_for(const std::string& host);
};

struct SourceClient {
    std::shared_ptr<fetch::FetchClient> client;
    std::shared_ptr<CookieJar> cookies = std::make_shared<CookieJar>();
};

struct SourceProfile {
    std::string base_url;
    std::string concurrent_rate;
    CallerId caller;  // whose source: pacing, fetch shares and cooldowns are per user
    std::optional<std::string> source_url;
    PyValue source;
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers;
    // Set once nobody waits for this operation any more (the request's
    // client has gone, or the route gave up on the task running it): its
    // pauses, waits and fetches end then. It outlives every use of the
    // profile: the request's client-gone event for work the request awaits,
    // an event of the route's board for work on tasks of its own.
    const Event* stop = nullptr;

    // Per operation: one client per connection mode, and the attempt that
    // last worked per host.
    std::mutex client_mu;
    std::map<std::string, SourceClient> client_cache;
    std::mutex route_mu;
    std::map<std::string, FetchAttempt> route_memory;
};

struct SourceRequest {
    std::string url;
    std::string method = "GET";
    std::optional<std::string> body;
    std::string charset = "utf-8";
};

// 502 "书源数据损坏，请重新导入" when the text is not a JSON object.
std::shared_ptr<SourceProfile> parse_source_profile(std::string_view json, CallerId caller,
                                                    std::optional<std::string> source_url);
SourceRequest parse_source_request(std::string_view tpl, std::string_view base_url, std::string_view keyword,
                                   std::optional<std::int64_t> page);
std::string fill_key_template(std::string_view text, std::string_view encoded_keyword);
std::string fill_page_template(std::string_view text, std::int64_t page);
std::string resolve_source_link(std::string_view link, std::string_view page_url);

// ---- encodings ------------------------------------------------------------------------

// The ICU converter name of a WHATWG encoding label; none when the label is
// not one.
std::optional<std::string> encoding_for_label(std::string_view label);
// Text encoded by the label's encoder (UTF-8 for an unknown label and for
// the UTF-16 encodings); unmappable characters become "&#N;".
std::string encode_text(std::string_view text, std::string_view label);
// Bytes decoded by the label's decoder (UTF-8 when unknown), malformed
// input as U+FFFD.
std::string decode_bytes(std::string_view bytes, std::string_view label);
// The page text of a body: the request charset, else the Content-Type's,
// else a meta charset in the first 2,048 bytes; a byte order mark wins.
std::string detect_page_charset(std::string_view body, std::string_view charset, std::string_view content_type);

std::string percent_encode_bytes(std::string_view bytes);

}  // namespace pagelark::services::bookstore
