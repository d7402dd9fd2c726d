#include "routers/vault.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/vault/vault.hpp"

namespace pagelark::routers {
namespace {

// Salts, verifiers and ciphertexts stay out of browser caches.

Task<Response> get_vault_meta(Process& s, Request&, const AuthUser& auth) {
    auto meta = co_await services::vault_meta(s, auth.caller());
    if (!meta) co_return no_store(Response::json(R"({"exists":false})"));
    // The meta form with "exists" in its key order.
    auto out = to_py(*meta);
    auto& members = out.as_obj();
    members.emplace(members.begin() + 1, "exists", PyValue(true));
    co_return no_store(answer(out));
}

Task<Response> setup_vault(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::VaultMetaBody>(req);
    co_return no_store(answer_py(co_await services::setup_vault(s, auth.caller(), in)));
}

Task<Response> rekey_vault(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::VaultRekeyIn>(req);
    co_return no_store(answer_py(co_await services::rekey_vault(s, auth.caller(), in, in.items)));
}

Task<Response> create_vault_item(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::VaultItemIn>(req);
    co_return no_store(answer_py(co_await services::create_vault_item(s, auth.caller(), in.iv, in.data)));
}

Task<Response> update_vault_item(Process& s, Request& req, const AuthUser& auth) {
    const VaultItemId id = path_id<VaultItemId>("item_id")(req);
    auto in = read_json_body<services::VaultItemIn>(req);
    co_return no_store(answer_py(co_await services::update_vault_item(s, auth.caller(), id, in.iv, in.data)));
}

Task<Response> reset_vault(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::VaultResetIn>(req);
    co_await services::reset_vault(s, auth.caller(), in.confirm);
    co_return no_store(Response::json(R"({"ok":true})"));
}

}  // namespace

http::Router vault_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/vault/meta", signed_in(state, get_vault_meta));
    r.post("/api/vault/setup", signed_in(state, setup_vault));
    r.put("/api/vault/rekey", signed_in(state, rekey_vault));
    r.get("/api/vault/items", signed_in(state, calls(services::list_vault_items, user_id, no_store(answer_py))));
    r.post("/api/vault/items", signed_in(state, create_vault_item));
    r.put("/api/vault/items/{item_id}", signed_in(state, update_vault_item));
    r.del("/api/vault/items/{item_id}",
          signed_in(state, calls(services::delete_vault_item, user_id, path_id<VaultItemId>("item_id"),
                                 no_store(answer_fixed(R"({"ok":true})")))));
    r.post("/api/vault/reset", signed_in(state, reset_vault));
    return r;
}

}  // namespace pagelark::routers
