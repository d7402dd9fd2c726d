#include "services/backup/yaml_value.hpp"

namespace pagelark::services {

std::string render_json_as_yaml_value(const PyValue& value) {
    if (value.is_null()) return "null";
    if (value.is_int()) return std::to_string(value.as_int());
    std::string out;
    if (value.is_str()) {
        write_json_string(value.as_str(), out);
        return out;
    }
    write_py_json(value, out, PyJsonStyle::Compact);
    return out;
}

std::string json_value_to_front_matter_text(const PyValue& value) {
    if (value.is_arr() || value.is_obj()) return render_json_as_yaml_value(value);
    return py_value_to_str(value);
}

}  // namespace pagelark::services
