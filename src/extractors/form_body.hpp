#pragma once
// A form body held whole (URL-encoded or multipart/form-data), read as the
// JSON body is (json_body.hpp): the route names a field and gets its value,
// the refusals in the HTTP framework's words.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace pagelark {

struct FormField {
    bool is_file = false;  // a multipart part with a filename: `value` is its bytes
    std::string value;     // otherwise its text, bytes that are not UTF-8 replaced
};

class FormBody {
public:
    // The field of this name, none when the form holds none: of a
    // URL-encoded body its last value, of a multipart body its first part.
    // A multipart body that breaks off before such a part is refused here
    // (400 "There was an error parsing the body").
    std::optional<FormField> field(std::string_view name) const;

private:
    friend FormBody read_form_body(const http::Request& req);
    bool multipart_ = false;
    bool broken_ = false;
    std::vector<std::pair<std::string, FormField>> fields_;
};

// The request's form. A body of another media type holds no field; a
// multipart one without a boundary parameter is refused (400 "Missing
// boundary in multipart."), one whose boundary is not usable too (400
// "There was an error parsing the body").
FormBody read_form_body(const http::Request& req);

}  // namespace pagelark
