#pragma once
// A keyset page's condition: the rows past the last one read in an order of
// (stamp, id), so that a walk never reads a row twice nor skips one whose
// stamp it shares with the page's last.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace pagelark::db {

enum class KeysetOrder { ascending, descending };

// Appends " AND (stamp > ? OR (stamp = ? AND id > ?))" (with "<" for a
// descending order) and binds the last row's stamp twice and its id. The
// column names are the statement's own, with their table's alias.
inline void add_keyset_after(std::string& sql, Params& params, std::string_view stamp_column,
                             std::string_view id_column, KeysetOrder order, const Param& stamp, std::int64_t id) {
    const std::string_view past = order == KeysetOrder::ascending ? " > ?" : " < ?";
    sql += " AND (";
    sql += stamp_column;
    sql += past;
    sql += " OR (";
    sql += stamp_column;
    sql += " = ? AND ";
    sql += id_column;
    sql += past;
    sql += "))";
    params.push_back(stamp);
    params.push_back(stamp);
    params.emplace_back(id);
}

}  // namespace pagelark::db
