// Outside web pages and addresses: the URL splitters and joiners of both
// rule sets, and the page decoder and card extraction. None of them may
// fail other than as documented.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/fetch/html.hpp"
#include "services/fetch/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::services::fetch;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is an address, the rest a page.
    auto nl = input.find('\n');
    auto url = input.substr(0, nl);
    auto page = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    (void)split_url(url);
    (void)url_hostname(url);
    (void)join_url_pythonic("http://h/a/b", url);
    if (auto parsed = parse_whatwg_url(url)) {
        // A serialised URL parses again to itself.
        auto again = parse_whatwg_url(parsed->href());
        if (!again || again->href() != parsed->href()) std::abort();
    }
    (void)join_url_whatwg("https://h/x/y", url);
    auto text = decode_html_bytes(url, page);
    (void)extract_page_meta(text, "https://h/a");
    (void)clean_html_text(text, 200);
    return 0;
}
