#pragma once
// The "ctx" members of validation entries that several body readers give,
// as records (to_py gives the entry's ctx value).
#include <cstdint>
#include <string>

#include "core/py_json.hpp"
#include "core/record.hpp"

namespace pagelark::issue_ctx {

struct MinLength {
    std::int64_t min_length = 0;
};
PAGELARK_RECORD(MinLength, min_length)

struct MaxLength {
    std::int64_t max_length = 0;
};
PAGELARK_RECORD(MaxLength, max_length)

struct Ge {
    std::int64_t ge = 0;
};
PAGELARK_RECORD(Ge, ge)

struct Le {
    std::int64_t le = 0;
};
PAGELARK_RECORD(Le, le)

struct GtFloat {
    double gt = 0;
};
PAGELARK_RECORD(GtFloat, gt)

struct LeFloat {
    double le = 0;
};
PAGELARK_RECORD(LeFloat, le)

struct Error {
    std::string error;
};
PAGELARK_RECORD(Error, error)

// A validator's own error, which the framework shows as an empty object.
struct RaisedError {
    PyValue error{PyValue::Object{}};
};
PAGELARK_RECORD(RaisedError, error)

struct ListTooShort {
    std::string field_type = "List";
    std::int64_t min_length = 0;
    std::int64_t actual_length = 0;
};
PAGELARK_RECORD(ListTooShort, field_type, min_length, actual_length)

struct ListTooLong {
    std::string field_type = "List";
    std::int64_t max_length = 0;
    std::int64_t actual_length = 0;
};
PAGELARK_RECORD(ListTooLong, field_type, max_length, actual_length)

}  // namespace pagelark::issue_ctx
