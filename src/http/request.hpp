#pragma once
// A parsed HTTP request as handlers and middleware see it.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/task.hpp"
#include "http/headers.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::http {

class BodySource;
struct Request;

// Whose share of the memory that bodies hold a body is charged to: the
// signed-in user's, or without one the client address's.
struct BodyOwner {
    std::optional<std::int64_t> user_id;
};

// A body still on the wire. The router has it read only when it gets to a
// handler that takes a body, after the middlewares and the sign-in check,
// so that an answer that needs no body never waits for one.
class BodyLoader {
public:
    virtual ~BodyLoader() = default;
    // Fills Request::body (or body_file, or body_too_large; `cap` lowers the
    // route's limit), charging the memory it holds to `owner`. Throws
    // RejectResponse for a body that came too slowly or found no memory,
    // BodyReadError when the connection failed.
    virtual Task<void> load(Request& req, BodyOwner owner, std::optional<std::uint64_t> cap = std::nullopt) = 0;
    // The route's limit (nullopt: none).
    virtual std::optional<std::uint64_t> limit() const = 0;
};

struct PeerAddress {
    std::string ip;  // textual, without brackets for IPv6
    std::uint16_t port = 0;
};

struct Request {
    std::string method;  // upper case as received, e.g. "GET"
    std::string target;  // raw request target: path and query as sent
    std::string path;    // raw path (no query), not percent-decoded
    std::string query;   // raw query string without '?', empty when none
    int version = 11;    // 10 or 11
    Headers headers;

    // The body, unless the route streams it to a file (then body_file names
    // the temporary file, removed when the request is destroyed).
    std::string body;
    std::optional<std::string> body_file;
    // Keeps the file named by body_file alive; the file goes with the last copy.
    std::shared_ptr<const void> body_file_owner;
    // The body went past the limit of its route. The router answers 413
    // before the handler runs unless the route reads oversized bodies itself;
    // then `body` holds the bytes up to the limit.
    bool body_too_large = false;
    // Routes that stream their body: the connection it is read from as it
    // arrives (owned by the connection; `body` stays empty). Read it through
    // RequestBody (http/body_source.hpp), which also serves the other cases.
    BodySource* body_stream = nullptr;
    // Set by a handler that goes on reading body_stream after it has
    // returned (a relay whose upstream answers before it has the whole
    // upload): the connection keeps the body readable while the answer goes
    // out, then awaits this; after it nothing reads body_stream.
    std::function<Task<void>()> stop_body_reads;
    // Set while the body has not been read yet (owned by the connection).
    BodyLoader* body_loader = nullptr;

    std::optional<PeerAddress> peer;
    // Set by the connection once its client has gone (closed or reset), so
    // that waits on the request's behalf end and no work starts for no one.
    // Null where no connection carries the request (in-process tests).
    std::shared_ptr<Event> client_gone;

    // The signed-in user once a check of the request's sign-in has passed
    // (the router's or the handler's own), for the lines logged about it.
    // The check sees the request as const.
    mutable std::optional<std::int64_t> signed_in;
    // The user a token of the request names once its signature and expiry
    // hold, before the check reads the database: the owner of the check's
    // own reads and of the request's work, and the user its lines name.
    // Cleared when the check refuses the token.
    mutable std::optional<std::int64_t> token_user;
    // The connection found the token's session or user gone: nothing of the
    // request is charged to the user the token names.
    bool token_refused = false;

    // Filled by the router: the matched pattern ("/api/notes/{note_id}") and
    // the percent-decoded path parameters.
    std::string route;
    std::map<std::string, std::string, std::less<>> params;

    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string_view> param(std::string_view name) const {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return std::string_view(it->second);
    }

    // Values that middleware hands to handlers, keyed by type.
    template <class T>
    void set_extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    }
    template <class T>
    const T* extension() const {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

}  // namespace pagelark::http
