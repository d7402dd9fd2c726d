/*
 * Reads an urlencoded or multipart body into one list of named fields, which FormBody::field then
 * searches. Another content type, or none, gives an empty form rather than an error.
 */
#include "extractors/form_body.hpp"

#include "core/query.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/multipart.hpp"

namespace pagelark {
namespace {

constexpr std::string_view kParseError = "There was an error parsing the body";

}  // namespace

// For a repeated name the last value wins in an urlencoded form and the first in a multipart one:
// a=1&a=2 gives 2 urlencoded.
std::optional<FormField> FormBody::field(std::string_view name) const {
    const std::pair<std::string, FormField>* found = nullptr;
    for (const auto& f : fields_) {
        if (f.first != name) continue;
        found = &f;
        if (multipart_) break;
    }
    if (!found && broken_) throw bad_request(kParseError);
    if (!found) return std::nullopt;
    return found->second;
}

FormBody read_form_body(const http::Request& req) {
    FormBody form;
    std::optional<std::string_view> ct = req.header("content-type");
    std::string media;
    if (ct && utf8::is_visible_ascii(*ct)) media = utf8::to_lower_ascii(utf8::trim_ascii(ct->substr(0, ct->find(';'))));
    if (media == "application/x-www-form-urlencoded") {
        for (auto& [name, value] : query_pairs_in_order(utf8::lossy(req.body)))
            form.fields_.push_back({std::move(name), FormField{false, std::move(value)}});
    } else if (media == "multipart/form-data") {
        const auto boundary = http::read_multipart_boundary(*ct);
        if (!boundary.named) throw bad_request("Missing boundary in multipart.");
        if (!boundary.usable) throw bad_request(kParseError);
        form.multipart_ = true;
        http::MultipartForm parts;
        // A parse error is noted, not thrown: the parts already read stay usable, and field()
        // refuses the body when a wanted one is missing.
        form.broken_ = http::parse_multipart(req.body, *boundary.usable, parts).has_value();
        for (const auto& p : parts.parts) {
            FormField f{p.filename.has_value(), std::string(p.data)};
            // A file keeps its bytes as sent; text goes through utf8::lossy.
            if (!f.is_file) f.value = utf8::lossy(f.value);
            form.fields_.push_back({p.name, std::move(f)});
        }
    }
    return form;
}

}  // namespace pagelark
