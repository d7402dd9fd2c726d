#include "proxy/brindle.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <mutex>

#include "config.hpp"
#include "core/event.hpp"
#include "core/detached_work.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "http/client_ip.hpp"
#include "http/websocket.hpp"
#include "path_settings.hpp"
#include "proxy/brindle_settings.hpp"
#include "proxy/forward.hpp"
#include "proxy/ws_client.hpp"
#include "state.hpp"

namespace pagelark::proxy {

namespace {

// The tool's installation folder beside the repository (as for BRINDLE_STATIC).
constexpr std::string_view kToolFolder = "Brindle";

spdlog::logger& proxy_log() { return log::get("pagelark_backend::proxy"); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

// The decoded path goes into a URL again: what a URL parser would escape in
// a path is escaped here, with upper-case hex.
std::string escape_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool caller_brings_token(const http::Request& req) {
    if (req.headers.contains("x-token")) return true;
    std::string_view rest = req.query;
    for (;;) {
        auto amp = rest.find('&');
        if (rest.substr(0, amp).substr(0, 6) == "token=") return true;
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

// A loopback peer relaying for someone else (a reverse proxy on this
// machine) says so in these headers; then the peer is not the caller.
bool relayed(const http::Request& req) {
    return req.headers.contains("x-forwarded-for") || req.headers.contains("x-real-ip") ||
           req.headers.contains("forwarded");
}

// The configured token acts with the tool's full rights: only the local
// desktop user and the signed-in administrator get it added.
Task<bool> may_use_configured_token(AppState& state, const http::Request& req) {
    if (req.peer && is_loopback_ip(req.peer->ip) && !relayed(req)) co_return true;
    if (!req.headers.contains("authorization")) co_return false;
    try {
        co_await extractors::extract_admin_user(state, req);
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}


// ---------------------------------------------------------------- WebSocket relay

// Ends once either direction has ended.
struct Relay {
    Event done;
    bool ended() const { return done.is_set(); }
    void finish() { done.set(); }
};

// Pings and pongs of one side, passed on to the other one at a time, beside
// the data frames of that direction. Holds the other side weakly: the
// handlers live in the connections themselves.
struct ControlPump : std::enable_shared_from_this<ControlPump> {
    ControlPump(DetachedWork::Starter s, std::weak_ptr<WsClient> t) : start(std::move(s)), tool(std::move(t)) {}
    ControlPump(DetachedWork::Starter s, std::weak_ptr<http::WebSocket> c) : start(std::move(s)), client(std::move(c)) {}
    DetachedWork::Starter start;  // the relaying request's
    std::weak_ptr<WsClient> tool;          // set when passing the client's frames on
    std::weak_ptr<http::WebSocket> client;  // set when passing the tool's frames on
    std::mutex m;
    std::deque<WsFrame> queue;
    bool running = false;

    void push(WsFrame f) {
        {
            std::lock_guard lock(m);
            queue.push_back(std::move(f));
            if (running) return;
            running = true;
        }
        start(drain(shared_from_this()));
    }

    static Task<void> drain(std::shared_ptr<ControlPump> self) {
        for (;;) {
            WsFrame f;
            {
                std::lock_guard lock(self->m);
                if (self->queue.empty()) {
                    self->running = false;
                    co_return;
                }
                f = std::move(self->queue.front());
                self->queue.pop_front();
            }
            if (auto t = self->tool.lock()) {
                // As for data frames: the tool's side broke, its reader ends the relay.
                if (!co_await t->send(std::move(f))) t->drop();
            } else if (auto c = self->client.lock()) {
                // A ping or pong the client cannot take is not worth ending the relay.
                try {
                    if (f.kind == WsFrame::Kind::Ping) {
                        co_await c->send_ping(std::move(f.data));
                    } else {
                        co_await c->send_pong(std::move(f.data));
                    }
                } catch (const std::exception&) {
                }
            }
        }
    }
};

void relay_controls(const DetachedWork::Starter& start, const std::shared_ptr<http::WebSocket>& client,
                    const std::shared_ptr<WsClient>& tool) {
    auto to_tool = std::make_shared<ControlPump>(start, std::weak_ptr<WsClient>(tool));
    client->on_control([to_tool](http::WsControl kind, std::string payload) {
        to_tool->push(WsFrame{kind == http::WsControl::Ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                              std::move(payload), std::nullopt});
    });
    auto to_client = std::make_shared<ControlPump>(start, std::weak_ptr<http::WebSocket>(client));
    tool->on_control([to_client](WsFrame f) { to_client->push(std::move(f)); });
}

Task<void> client_to_tool(std::shared_ptr<http::WebSocket> client, std::shared_ptr<WsClient> tool,
                          std::shared_ptr<Relay> relay) {
    for (;;) {
        auto m = co_await client->receive();
        if (!m || relay->ended()) break;
        if (m->kind == http::WsMessage::Kind::Close) {
            WsFrame f;
            f.kind = WsFrame::Kind::Close;
            if (m->close_code != 1005) {  // 1005: the client's close had no payload
                f.code = m->close_code;
                f.data = std::move(m->data);
            }
            co_await tool->send(std::move(f));
            break;
        }
        WsFrame f;
        f.kind = m->kind == http::WsMessage::Kind::Text ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
        f.data = std::move(m->data);
        if (!co_await tool->send(std::move(f))) {
            // The tool's side broke. Its reader answers the client with 1013;
            // ending the relay here would race it and close with 1000 instead.
            tool->drop();
            co_return;
        }
    }
    relay->finish();
}

Task<void> tool_to_client(std::shared_ptr<http::WebSocket> client, std::shared_ptr<WsClient> tool,
                          std::shared_ptr<Relay> relay) {
    std::uint16_t code = 1013;
    std::string reason;
    for (;;) {
        auto m = co_await tool->receive();
        if (!m) break;
        if (m->kind == WsFrame::Kind::Close) {
            if (m->code) {
                code = *m->code;
                reason = std::move(m->data);
            }
            break;
        }
        try {
            if (m->kind == WsFrame::Kind::Text) {
                co_await client->send_text(std::move(m->data));
            } else {
                co_await client->send_binary(std::move(m->data));
            }
        } catch (const std::exception&) {
            relay->finish();
            co_return;
        }
    }
    if (!relay->ended()) {
        try {
            co_await client->close(code, std::move(reason));
        } catch (const std::exception&) {
        }
    }
    relay->finish();
}

}  // namespace

bool token_header_ok(std::string_view token) {
    return !token.empty() && utf8::is_visible_ascii(token);
}

std::string brindle_token_file_path(const Config& config) {
    if (!config.brindle->brindle_token.empty()) return config.brindle->brindle_token;
    auto root = config.paths->repo_root;
    auto parent = root.has_parent_path() && root.parent_path() != root ? root.parent_path() : root;
    auto path = parent / std::string(kToolFolder) / "backend" / "token.txt";
    auto text = read_whole_file(path);
    if (!text || !utf8::is_valid(*text)) return {};
    return std::string(utf8::trim(*text));
}

std::string brindle_ws_url(std::string_view brindle_up, std::string_view raw_query) {
    std::string url(brindle_up);
    replace_all(url, "http://", "ws://");
    replace_all(url, "https://", "wss://");
    url += "/ws";
    if (!raw_query.empty()) {
        url += '?';
        url += raw_query;
    }
    return url;
}

http::RouteHandler brindle_api_handler(std::shared_ptr<AppState> state) {
    auto relay = [state](http::Request& req) -> Task<http::Response> {
        auto& st = *state;
        std::string target = st.config.brindle->brindle_up + "/api/" + escape_path(req.param("path").value_or(""));
        if (!req.query.empty()) target += "?" + req.query;

        std::optional<http::Headers> extra;
        // Awaited apart from the test: g++ 12 miscompiles co_await inside &&.
        bool add_token = !caller_brings_token(req);
        if (add_token) add_token = co_await may_use_configured_token(st, req);
        if (add_token) {
            auto read = [&st] { return brindle_token_file_path(st.config); };
            std::string token = co_await st.runtime.blocking(read);
            if (token_header_ok(token)) {
                extra.emplace();
                extra->set("x-token", std::move(token));
            }
        }
        co_return co_await proxy_http_request(st, req, std::move(target),
                                              "Brindle 后端不可达（" + st.config.brindle->brindle_up + "）", std::move(extra));
    };
    // Open: the tool decides who may send what.
    return http::open_handler(std::move(relay));
}

Task<void> proxy_websocket(Runtime& rt, std::shared_ptr<http::WebSocket> client, std::string url) {
    std::shared_ptr<WsClient> tool;
    std::string failure;
    try {
        tool = co_await WsClient::connect(rt, url);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!tool) {
        proxy_log().warn("WS upstream connect failed ({}): {}", url_for_log(url), failure);
        try {
            co_await client->close(1013, "upstream unreachable");
        } catch (const std::exception&) {
        }
        co_return;
    }
    auto relay = std::make_shared<Relay>();
    // Each direction, and one drain of control frames each, end with the
    // client's socket, which the upgraded sockets' bound counts.
    const auto start = co_await rt.detached_work().starter(OwnBound{"the relayed socket's: one task a direction"});
    relay_controls(start, client, tool);
    start(client_to_tool(client, tool, relay));
    start(tool_to_client(client, tool, relay));
    co_await relay->done.wait(rt);
    // The other direction is abandoned: dropping the tool's side ends it.
    tool->drop();
}

http::RouteHandler brindle_ws_handler(std::shared_ptr<AppState> state) {
    // Open, as the API relay: the tool decides who may send what.
    return http::open_handler([state](http::Request& req) -> Task<http::Response> {
        std::string url = brindle_ws_url(state->config.brindle->brindle_up, req.query);
        http::Response res = http::Response::empty(101);
        res.websocket = [state, url](std::shared_ptr<http::WebSocket> ws) -> Task<void> {
            return proxy_websocket(state->runtime, std::move(ws), url);
        };
        co_return res;
    });
}

std::string brindle_config_text(const Process& state) {
    boost::json::object o;
    o["cloud_base"] = state.config.brindle->brindle_cloud_base;
    return boost::json::serialize(o);
}

void add_brindle_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.any("/brindle/api/{*path}", brindle_api_handler(state), relay_route_options());
    router.get("/brindle/ws", brindle_ws_handler(state));
}

}  // namespace pagelark::proxy
