#include "services/server_backup/request_bodies.hpp"

#include <cmath>

#include "core/utf8.hpp"

namespace pagelark::services::server_backup {

namespace {

Issue missing_issue(std::string_view name, const PyValue& body) {
    Issue i;
    i.type = "missing";
    i.loc = {PyValue("body"), PyValue(name)};
    i.msg = "Field required";
    i.input = body;
    return i;
}

Issue bool_type(std::string_view name, const PyValue& v) {
    return body_field_issue_str(name, "bool_type", "Input should be a valid boolean", v);
}
Issue bool_parsing(std::string_view name, const PyValue& v) {
    return body_field_issue_str(name, "bool_parsing", "Input should be a valid boolean, unable to interpret input", v);
}

}  // namespace

std::optional<std::string> read_body_string(const PyValue& body, std::string_view name, std::vector<Issue>& issues,
                                            std::optional<std::string_view> def) {
    const PyValue* v = body.find(name);
    if (v && v->is_str()) return v->as_str();
    if (v) {
        issues.push_back(body_field_issue_str(name, "string_type", "Input should be a valid string", *v));
        return std::nullopt;
    }
    if (def) return std::string(*def);
    issues.push_back(missing_issue(name, body));
    return std::nullopt;
}

std::variant<bool, Issue> coerce_body_bool(std::string_view name, const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Bool: return v.as_bool();
        case PyValue::Kind::Int:
            if (v.as_int() == 0 || v.as_int() == 1) return v.as_int() == 1;
            return bool_parsing(name, v);
        case PyValue::Kind::Big: {
            const std::string& t = v.as_big();
            if (t == "0" || t == "-0") return false;
            if (t == "1" || t == "+1") return true;
            return bool_parsing(name, v);
        }
        case PyValue::Kind::Float:
            if (v.as_float() == 0.0) return false;
            if (v.as_float() == 1.0) return true;
            return bool_type(name, v);
        case PyValue::Kind::Str: {
            std::string t = utf8::to_lower_ascii(v.as_str());
            for (auto w : {"0", "f", "n", "no", "off", "false"})
                if (t == w) return false;
            for (auto w : {"1", "t", "y", "on", "yes", "true"})
                if (t == w) return true;
            return bool_parsing(name, v);
        }
        default: return bool_type(name, v);
    }
}

bool read_body_bool(const PyValue& body, std::string_view name, std::vector<Issue>& issues, bool def) {
    const PyValue* v = body.is_obj() ? body.find(name) : nullptr;
    if (!v) return def;
    auto r = coerce_body_bool(name, *v);
    if (auto* i = std::get_if<Issue>(&r)) {
        issues.push_back(std::move(*i));
        return def;
    }
    return std::get<bool>(r);
}

std::variant<BackupVerifyIn, std::vector<Issue>> read_backup_verify_body(const PyValue& body) {
    BackupVerifyIn in;
    if (!body.is_obj() || body.size() == 0) return in;
    if (const PyValue* f = body.find("file")) {
        if (!f->is_str())
            return std::vector<Issue>{body_field_issue_str("file", "string_type", "Input should be a valid string", *f)};
        in.file = f->as_str();
    }
    if (const PyValue* d = body.find("deep")) {
        auto r = coerce_body_bool("deep", *d);
        if (auto* i = std::get_if<Issue>(&r)) return std::vector<Issue>{std::move(*i)};
        in.deep = std::get<bool>(r);
    }
    return in;
}

std::variant<BackupRunIn, std::vector<Issue>> read_backup_run_body(const PyValue& body) {
    std::vector<Issue> issues;
    auto kind = read_body_string(body, "kind", issues, "backup");
    auto label = read_body_string(body, "label", issues, "");
    if (!issues.empty()) return issues;
    return BackupRunIn{std::move(*kind), std::move(*label)};
}

std::variant<std::string, std::vector<Issue>> read_external_sync_body(const PyValue& body) {
    std::vector<Issue> issues;
    auto path = read_body_string(body, "path", issues, "");
    if (!issues.empty()) return issues;
    return std::move(*path);
}

std::variant<ServerRestoreIn, std::vector<Issue>> read_server_restore_request(const PyValue& body) {
    std::vector<Issue> issues;
    ServerRestoreIn in;
    auto file = read_body_string(body, "file", issues);
    auto scope = read_body_string(body, "scope", issues, "all");
    in.exact = read_body_bool(body, "exact", issues, false);
    auto confirm = read_body_string(body, "confirm", issues, "");
    if (!issues.empty()) return issues;
    in.file = std::move(*file);
    in.scope = std::move(*scope);
    in.confirm = std::move(*confirm);
    return in;
}

std::variant<std::string, std::vector<Issue>> read_backup_delete_body(const PyValue& body) {
    std::vector<Issue> issues;
    auto file = read_body_string(body, "file", issues);
    if (!issues.empty()) return issues;
    return std::move(*file);
}

bool is_valid_snapshot_label(std::string_view label) {
    if (label.empty() || label.size() > 40) return false;
    for (char c : label)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace pagelark::services::server_backup
