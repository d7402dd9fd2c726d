#pragma once
// What the word-book extras' records read from a request (their `read`s are
// in extra_inputs.cpp, by the Python back end's readers of
// core/py_fields.hpp), and the query member they share.
#include <optional>
#include <string>

namespace pagelark {
class PyFields;
class PyQuery;
}  // namespace pagelark

namespace pagelark::services::wordbook {

// The card language a route keeps to ("en", "ko" or "ja"), none for all.
struct LanguageQuery {
    std::optional<std::string> language;
    static LanguageQuery read(PyQuery& q);
};

}  // namespace pagelark::services::wordbook
