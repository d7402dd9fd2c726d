#include "http/multipart.hpp"

#include <fstream>
#include <sstream>

#include "http/headers.hpp"

namespace pagelark::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// RFC 2046 bchars: digits, letters and '()+_,-./:=? and space (not last).
bool valid_boundary(std::string_view b) {
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    for (char c : b) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Parameters of a header value after its first token: key=value or
// key="quoted \" value". Keys are lower-cased; a malformed tail stops.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view v) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = v.find(';');
    while (i != std::string_view::npos && i < v.size()) {
        ++i;
        while (i < v.size() && is_ws(v[i])) ++i;
        std::size_t eq = v.find('=', i);
        std::size_t semi = v.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string key = lower(trim_ws(v.substr(i, eq - i)));
        i = eq + 1;
        while (i < v.size() && is_ws(v[i])) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                if (c == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) {
                    value += v[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) {
                out.emplace_back(std::move(key), std::move(value));
                break;
            }
            i = v.find(';', i);
        } else {
            std::size_t end = semi == std::string_view::npos ? v.size() : semi;
            value = std::string(trim_ws(v.substr(i, end - i)));
            i = semi;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::optional<MultipartError> fail(std::string reason) { return MultipartError{std::move(reason)}; }

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::string_view media = trim_ws(content_type.substr(0, content_type.find(';')));
    if (lower(media) != "multipart/form-data") return std::nullopt;
    for (auto& [k, v] : header_params(content_type)) {
        if (k == "boundary") {
            if (!valid_boundary(v)) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

std::optional<MultipartError> parse_multipart(std::string_view body, std::string_view boundary, MultipartForm& out,
                                              const MultipartLimits& limits) {
    out.parts.clear();
    out.unterminated.reset();
    if (!valid_boundary(boundary)) return fail("invalid boundary");
    const std::string dash = "--" + std::string(boundary);
    const std::string delim = "\r\n" + dash;

    // The first delimiter opens the body or follows a CRLF of the preamble.
    std::size_t pos;
    if (body.substr(0, dash.size()) == dash) {
        pos = dash.size();
    } else {
        std::size_t at = body.find(delim);
        if (at == std::string_view::npos) return fail("no opening boundary");
        pos = at + delim.size();
    }

    while (true) {
        // After a delimiter: "--" closes, else padding and CRLF open a part.
        if (body.substr(pos, 2) == "--") return std::nullopt;
        while (pos < body.size() && is_ws(body[pos])) ++pos;
        if (body.substr(pos, 2) != kCrlf) return fail("malformed boundary line");
        pos += 2;
        if (out.parts.size() >= limits.max_parts) return fail("too many parts");

        MultipartPart part;
        std::size_t header_bytes = 0;
        while (true) {
            std::size_t eol = body.find(kCrlf, pos);
            if (eol == std::string_view::npos) return fail("unterminated part headers");
            std::string_view line = body.substr(pos, eol - pos);
            header_bytes += line.size() + 2;
            if (header_bytes > limits.max_header_bytes) return fail("part headers too large");
            pos = eol + 2;
            if (line.empty()) break;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
            std::string_view hname = line.substr(0, colon);
            for (char c : hname)
                if (is_ws(c) || static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
                    return fail("malformed part header");
            part.headers.emplace_back(std::string(hname), std::string(trim_ws(line.substr(colon + 1))));
        }
        for (const auto& [hn, hv] : part.headers) {
            if (iequals(hn, "content-disposition")) {
                std::string_view kind = trim_ws(std::string_view(hv).substr(0, hv.find(';')));
                if (lower(kind) != "form-data") return fail("part is not form-data");
                for (auto& [k, v] : header_params(hv)) {
                    if (k == "name") part.name = v;
                    else if (k == "filename") part.filename = v;
                }
            } else if (iequals(hn, "content-type") && !part.content_type) {
                part.content_type = hv;
            }
        }

        std::size_t end = body.find(delim, pos);
        if (end == std::string_view::npos) {
            part.data = body.substr(pos);
            out.unterminated = std::move(part);
            return fail("no closing boundary");
        }
        part.data = body.substr(pos, end - pos);
        out.parts.push_back(std::move(part));
        pos = end + delim.size();
    }
}

std::optional<MultipartError> parse_multipart_file(const std::filesystem::path& file, std::string_view boundary,
                                                   MultipartForm& out, const MultipartLimits& limits) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read body file");
    std::ostringstream ss;
    ss << in.rdbuf();
    auto storage = std::make_shared<const std::string>(std::move(ss).str());
    out.storage = storage;
    return parse_multipart(*storage, boundary, out, limits);
}

}  // namespace pagelark::http
