#include "core/json.hpp"

#include "core/py_format.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace pagelark::json {
namespace {

// Shortest round-trip digits laid out like the original server's JSON writer:
// positional up to 16 integer digits (1.0, 0.001, 1e16 -> 1e16).
void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool neg = !sci.empty() && sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // position of the decimal point
    int k = kk - length;
    if (neg) out.push_back('-');
    if (digits == "0") {
        out += "0.0";
    } else if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    write_string(text, out);
    return out;
}

void write_sorted(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case boost::json::kind::double_: write_double(v.get_double(), out); break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_string(std::string_view(s.data(), s.size()), out);
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_sorted(e, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            out.push_back('{');
            bool first = true;
            for (auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(std::string_view(kv->key()), out);
                out.push_back(':');
                write_sorted(kv->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string write_sorted(const boost::json::value& v) {
    std::string out;
    write_sorted(v, out);
    return out;
}

std::string json_value_to_py_str(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "None";
        case boost::json::kind::bool_: return v.get_bool() ? "True" : "False";
        case boost::json::kind::int64: return std::to_string(v.get_int64());
        case boost::json::kind::uint64: return std::to_string(v.get_uint64());
        case boost::json::kind::double_: return format_float_py_repr(v.get_double());
        case boost::json::kind::string: return std::string(v.get_string());
        default: return write_sorted(v);
    }
}

}  // namespace pagelark::json
