// A form body read whole: the field a route names, as a URL-encoded or a
// multipart body gives it, and the refusals of a body that is no form.
#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "extractors/form_body.hpp"

namespace pagelark {
namespace {

// What reading "file" gives: "-" for none, "file:<bytes>", "text:<text>",
// or "<status> <message>" for a refusal.
std::string file_field(const char* content_type, std::string body) {
    http::Request req;
    // A null pointer leaves the header out altogether, which is a different case from a header
    // with an empty value.
    if (content_type) req.headers.set("content-type", content_type);
    req.body = std::move(body);
    // Reading the body and looking up the field are both inside the try, so a refusal raised by
    // either one becomes the status and message text.
    try {
        auto field = read_form_body(req).field("file");
        if (!field) return "-";
        // The parentheses are needed: + binds tighter than ?:, so without them a file field would
        // give the bare prefix and lose its bytes.
        return (field->is_file ? "file:" : "text:") + field->value;
    } catch (const AppError& e) {
        return std::to_string(e.status()) + " " + e.what();
    }
}

// Writes one part with its delimiter line and the line break after the data. The closing delimiter
// is left to the caller, so a row can end the body properly or cut it short.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
}

TEST(FormBody, FieldsAndRefusals) {
    // The data holds a line break of its own, so the rows also show that only a delimiter, not a
    // bare CRLF, ends a part.
    const std::string file_part = part("B", R"(name="file"; filename="w.csv")", "a,b\r\nc");
    // The two formats treat a repeated name differently: the URL-encoded row keeps the last value,
    // a b,c=, while the multipart row takes the first part. Text and files differ too: the byte FF
    // in a text part comes back as the replacement character U+FFFD, whereas file bytes are
    // compared as sent.
    struct Case {
        const char* name;
        const char* content_type;
        std::string body;
        std::string want;
    } cases[] = {
        {"url-encoded: + and %xx decoded, the last value kept", "application/x-www-form-urlencoded",
         "file=one&file=a+b%2Cc%3D&x=1", "text:a b,c="},
        {"url-encoded without the field", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "other=1", "-"},
        {"a file part, its bytes as sent", "multipart/form-data; boundary=B", file_part + "--B--\r\n",
         "file:a,b\r\nc"},
        {"a quoted boundary", R"(multipart/form-data; boundary="x y")",
         part("x y", R"(name="file"; filename="w")", "z") + "--x y--\r\n", "file:z"},
        {"the first part of the name, a text one", "multipart/form-data; BOUNDARY=B",
         part("B", R"(name="file")", "t\xff") + file_part + "--B--\r\n", "text:t\xEF\xBF\xBD"},
        {"a body cut after the field keeps it", "multipart/form-data; boundary=B", file_part + "--B\r\nCont",
         "file:a,b\r\nc"},
        {"a body broken before the field", "multipart/form-data; boundary=B", "--B\r\nno headers end",
         "400 There was an error parsing the body"},
        {"no boundary", "multipart/form-data", "x", "400 Missing boundary in multipart."},
        {"a boundary that is not usable", "multipart/form-data; boundary=", "x",
         "400 There was an error parsing the body"},
        {"another media type", "application/json", R"({"file":"x"})", "-"},
        {"no content type", nullptr, "file=x", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_field(c.content_type, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace pagelark
