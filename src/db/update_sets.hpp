#pragma once
// The SET list of an UPDATE built from the members a request carries.
#include <string>
#include <string_view>
#include <utility>

#include "db/pool.hpp"

namespace pagelark::db {

// "a = ?, b = ?" in the order the columns were added, and their values.
struct UpdateSets {
    std::string sql;
    Params params;

    void add(std::string_view column, Param value) {
        if (!params.empty()) sql += ", ";
        sql += column;
        sql += " = ?";
        params.push_back(std::move(value));
    }
    bool empty() const noexcept { return params.empty(); }
};

}  // namespace pagelark::db
