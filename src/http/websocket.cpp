#include "http/websocket.hpp"

namespace pagelark::http {

namespace {
bool lists_token(std::string_view v, std::string_view token) {
    while (!v.empty()) {
        auto comma = v.find(',');
        auto item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
    return false;
}
}  // namespace

bool is_websocket_upgrade(const Request& req) {
    if (req.method != "GET" || req.version < 11) return false;
    bool conn = false;
    for (auto v : req.headers.get_all("connection")) conn = conn || lists_token(v, "upgrade");
    auto upgrade = req.header("upgrade");
    auto version = req.header("sec-websocket-version");
    auto key = req.header("sec-websocket-key");
    return conn && upgrade && lists_token(*upgrade, "websocket") && version && *version == "13" && key &&
           !key->empty();
}

}  // namespace pagelark::http
