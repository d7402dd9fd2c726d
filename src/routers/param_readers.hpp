#pragma once
// Query parameters read the way the HTTP framework's extractors
// read them, refusing with their plain-text 400 answers (thrown as
// RejectResponse).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "routers/notes.hpp"  // path_i64

namespace pagelark::routers {

// Query members by key; a key given twice is refused ("duplicate field").
class QueryReader {
public:
    explicit QueryReader(std::string_view raw_query);
    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::int64_t> i64(std::string_view key) const;
    std::optional<std::int32_t> i32(std::string_view key) const;

private:
    std::optional<std::string> lookup(std::string_view key) const;
    std::string_view raw_;
};

}  // namespace pagelark::routers
