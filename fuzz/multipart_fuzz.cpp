// multipart/form-data: the first byte picks a chunk size, the rest up to the
// first newline is the Content-Type value, what follows the body. Nothing is
// thrown, every part lies inside the body, and the streaming parser gives the
// same parts whether the body comes whole or in chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace {

using namespace pagelark::http;

// What one run of the parser produced, compared field by field. A part that was begun but never
// ended leaves a name without a matching data entry.
struct Outcome {
    std::vector<std::string> names;
    std::vector<std::string> data;  // of completed parts
    bool done = false;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

// Plays the part of a connection: pending holds bytes the parser has not consumed yet, and up to
// chunk more are added only when it asks.
Outcome stream(std::string_view body, std::string_view boundary, const MultipartLimits& limits, std::size_t chunk) {
    MultipartParser parser(boundary, limits);
    Outcome out;
    std::string pending;
    std::string current;
    std::size_t fed = 0;
    for (std::size_t steps = 0;; ++steps) {
        // Allows 16 steps a byte and 64 besides, so a 10-byte body may take 224; going past that
        // is treated as an endless loop.
        if (steps > 16 * body.size() + 64) std::abort();  // no progress
        bool end = fed == body.size();
        std::size_t consumed = 0;
        std::string_view data;
        auto event = parser.next(pending, end, consumed, data);
        if (consumed > pending.size()) std::abort();
        // The data is copied before the erase below, which would spoil a view into pending.
        if (event == MultipartParser::Event::Data) current.append(data);
        pending.erase(0, consumed);
        switch (event) {
            case MultipartParser::Event::NeedMore:
                // The parser wants more and the whole body was fed, so the run ends with neither
                // done nor failed set.
                if (end) return out;
                pending.append(body.substr(fed, chunk));
                fed = std::min(body.size(), fed + chunk);
                break;
            case MultipartParser::Event::Part:
                current.clear();
                out.names.push_back(parser.part().name);
                break;
            case MultipartParser::Event::Data: break;
            case MultipartParser::Event::PartEnd: out.data.push_back(current); break;
            case MultipartParser::Event::Done: out.done = true; return out;
            case MultipartParser::Event::Error: out.failed = true; return out;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 64: byte 0 means 1, byte 63 means 64 and byte 64 means 1 again.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto nl = input.find('\n');
    std::string_view content_type = input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    auto boundary = multipart_boundary(content_type);
    if (boundary && (boundary->empty() || boundary->size() > 70)) std::abort();
    // A refused Content-Type still gets a boundary, so the body is parsed for every input.
    std::string_view b = boundary ? std::string_view(*boundary) : std::string_view("b");
    MultipartLimits limits;
    limits.max_parts = 64;
    limits.max_header_bytes = 1024;

    MultipartForm form;
    (void)parse_multipart(body, b, form, limits);
    // Empty parts pass without a pointer check, since they cover no bytes.
    auto inside = [&](std::string_view part) {
        return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
    };
    for (const auto& p : form.parts)
        if (!inside(p.data)) std::abort();
    if (form.unterminated && !inside(form.unterminated->data)) std::abort();

    // A chunk larger than the body hands it over in one piece; names, data and the way the run
    // ended must all match.
    if (!(stream(body, b, limits, body.size() + 1) == stream(body, b, limits, chunk))) std::abort();
    return 0;
}
