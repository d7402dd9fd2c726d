/*
 * Scans kBatchOpDefs for an exact name match: "merge" gets the label 合并, while an unlisted name
 * comes back unchanged as its own label.
 */
#include "services/batch/batch_op_defs.hpp"

namespace pagelark::services {

std::optional<BatchOp> batch_op_named(std::string_view op_type) {
    for (const auto& def : kBatchOpDefs)
        if (def.name == op_type) return def.op;
    return std::nullopt;
}

std::string batch_op_label(std::string_view op_type) {
    for (const auto& def : kBatchOpDefs)
        if (def.name == op_type) return std::string(def.label);
    return std::string(op_type);
}

}  // namespace pagelark::services
