// Typed JSON bodies: any bytes give a record or one refusal (400 or 422)
// whose description carries a position; the validating readers never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractors/json_body.hpp"

namespace {

struct ItemIn {
    std::string name;
    std::optional<std::int32_t> rank;
};
PAGELARK_RECORD(ItemIn, name, rank)

struct BodyIn {
    std::string title;
    std::optional<std::string> content;
    std::uint8_t level = 0;
    std::int64_t id = 0;
    bool flag = false;
    double weight = 0;
    std::vector<std::string> tags;
    std::vector<ItemIn> items;
    std::optional<ItemIn> main;
    std::map<std::string, pagelark::PyValue, std::less<>> props;
    pagelark::PyValue extra;
};
PAGELARK_RECORD(BodyIn, title, content, level, id, flag, weight, tags, items, main, props, extra)
PAGELARK_DEFAULTED(BodyIn, level, id, flag, weight, tags, items, props, extra)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    http::Headers json;
    json.set("content-type", "application/json");

    auto r = decode_json_body<BodyIn>(json, body);
    if (auto* resp = std::get_if<http::Response>(&r)) {
        if (resp->status != 400 && resp->status != 422) std::abort();
        const std::string* text = resp->body_text();
        if (!text || text->find(" at line ") == std::string::npos) std::abort();
    }
    std::vector<std::int64_t> ids;
    (void)decode_json_text(body, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, ids); });

    (void)parse_object_body(json, body);
    (void)parse_optional_body(json, body);
    return 0;
}
