/*
 * Writes a parsed JSON value in one fixed text form and hashes that text with SHA-1. The writer
 * calls itself for arrays and objects and appends to one shared string, with object members in key
 * order. Documents that differ only in member order or spacing therefore get the same fingerprint,
 * while 1 and 1.0 stay different.
 */
#include "services/note_fences.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace pagelark::services {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string_view s, std::string& out) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Shortest round-trip text; a whole number keeps ".0" so that it never
// reads like an integer.
void write_double(double d, std::string& out) {
    // Handled before to_chars, whose "nan" and "inf" have neither a point nor an "e" and would end
    // as "nan.0" and "inf.0".
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // 3.0 comes out of to_chars as "3" and becomes "3.0"; 1e+30 has an "e" and stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void write_canonical_json(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: {
            // The longest 64-bit number takes 20 characters with its sign. to_chars writes no
            // ending zero, so the end pointer sets the length.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::double_: write_double(value.get_double(), out); break;
        case boost::json::kind::string: write_string(value.get_string(), out); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& el : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical_json(el, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = value.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            // Only pointers are sorted, not the members themselves. Keys are unique within an
            // object, so the order is fully fixed: {"b":1,"a":[2]} gives {"a":[2],"b":1}.
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(kv->key(), out);
                out.push_back(':');
                write_canonical_json(kv->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string compute_doc_fingerprint(const boost::json::value& doc) {
    std::string text;
    write_canonical_json(doc, text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Each byte gives two digits, high half first: 0xaf becomes "af", and the 20 bytes of SHA-1
    // become 40 characters.
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

}  // namespace pagelark::services
