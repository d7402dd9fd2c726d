#pragma once
// The one gate for a category's configuration document: a canvas (nodes and
// edges) or a collection (fields, shared views, board and calendar fields).
// Checks and normalises; refusals are 422 AppErrors.
#include <boost/json/value.hpp>

namespace pagelark::services {

boost::json::value validate_collection_schema(const boost::json::value& config);

}  // namespace pagelark::services
