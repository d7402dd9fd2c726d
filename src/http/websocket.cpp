/*
 * Decides from the method, version and headers whether a request asks for a WebSocket, without
 * changing it or answering it.
 */
#include "http/websocket.hpp"

#include "core/utf8.hpp"

namespace pagelark::http {

namespace {
// Compares whole list items without regard to case: "keep-alive, Upgrade" lists "upgrade".
bool lists_token(std::string_view v, std::string_view token) {
    while (!v.empty()) {
        if (iequals(utf8::trim_blanks(utf8::cut_piece(v, ',')), token)) return true;
    }
    return false;
}
}  // namespace

bool is_websocket_upgrade(const Request& req) {
    if (req.method != "GET" || req.version < 11) return false;
    bool conn = false;
    // The header may be repeated; one line that lists the token is enough.
    for (auto v : req.headers.get_all("connection")) conn = conn || lists_token(v, "upgrade");
    auto upgrade = req.header("upgrade");
    auto version = req.header("sec-websocket-version");
    auto key = req.header("sec-websocket-key");
    return conn && upgrade && lists_token(*upgrade, "websocket") && version && *version == "13" && key &&
           !key->empty();
}

}  // namespace pagelark::http
