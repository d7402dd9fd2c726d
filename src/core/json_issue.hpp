#pragma once
// JsonIssue: a validation entry over general JSON values, answered as
// AppError ValidationDetail (members in ascending key order).
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pagelark {

struct JsonIssue {
    std::string kind;
    boost::json::value loc;  // an array
    std::string msg;
    boost::json::value input;
    std::optional<boost::json::value> ctx;
};

// {"type","loc","msg","input"[,"ctx"]} as a JSON object.
boost::json::value json_issue_to_value(const JsonIssue& issue);

JsonIssue body_issue_json(std::string_view kind, std::string msg, boost::json::value input);
JsonIssue body_field_issue_json(std::string_view field, std::string_view kind, std::string msg,
                                boost::json::value input);
JsonIssue password_length_error(bool too_long, std::size_t limit, std::string_view submitted);
AppError model_attributes_error_value(boost::json::value input);

}  // namespace pagelark
