// multipart/form-data: the first line is the Content-Type value, the rest
// the body. Nothing is thrown and every part lies inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::http;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    std::string_view content_type = input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    auto boundary = multipart_boundary(content_type);
    if (boundary && (boundary->empty() || boundary->size() > 70)) std::abort();
    MultipartForm form;
    MultipartLimits limits;
    limits.max_parts = 64;
    limits.max_header_bytes = 1024;
    (void)parse_multipart(body, boundary ? *boundary : std::string_view("b"), form, limits);
    auto inside = [&](std::string_view part) {
        return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
    };
    for (const auto& p : form.parts)
        if (!inside(p.data)) std::abort();
    if (form.unterminated && !inside(form.unterminated->data)) std::abort();
    return 0;
}
