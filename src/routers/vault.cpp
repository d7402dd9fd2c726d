/*
 * Binds /api/vault to the vault services, every route behind a sign-in. Each answer passes through
 * no_store, either around the answer form or inside vault_meta_answer and ok. Nothing adds it
 * centrally, so a new route must bring it along.
 */
#include "routers/vault.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/vault/vault.hpp"

namespace pagelark::routers {
namespace {

// Salts, verifiers and ciphertexts stay out of browser caches.

// The meta form with "exists" in its key order, or that alone.
Response vault_meta_answer(std::optional<services::VaultMetaOut> meta) {
    // A vault not yet set up is an ordinary answer here, not an error.
    if (!meta) return no_store(Response::json(R"({"exists":false})"));
    auto out = to_py(*meta);
    auto& members = out.as_obj();
    // Inserts at index 1: keys a, b, c become a, exists, b, c. The record must have at least one
    // field, or begin() + 1 would lie past the end.
    members.emplace(members.begin() + 1, "exists", PyValue(true));
    return no_store(answer(out));
}

constexpr auto ok = no_store(answer_fixed(R"({"ok":true})"));

}  // namespace

http::Router vault_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    http::Router r;
    // Shared by the update and the delete, so both read the id by one rule.
    const auto item = path_id<VaultItemId>("item_id");
    r.get("/api/vault/meta", signed_in(state, calls(svc::vault_meta, user_id, vault_meta_answer)));
    r.post("/api/vault/setup",
           signed_in(state, calls(svc::setup_vault, user_id, body<svc::VaultMetaBody>, no_store(answer_py))));
    r.put("/api/vault/rekey",
          signed_in(state, calls(svc::rekey_vault, user_id, body<svc::VaultRekeyIn>, no_store(answer_py))));
    r.get("/api/vault/items", signed_in(state, calls(svc::list_vault_items, user_id, no_store(answer_py))));
    r.post("/api/vault/items",
           signed_in(state, calls(svc::create_vault_item, user_id, body<svc::VaultItemIn>, no_store(answer_py))));
    r.put("/api/vault/items/{item_id}",
          signed_in(state, calls(svc::update_vault_item, user_id, item, body<svc::VaultItemIn>, no_store(answer_py))));
    r.del("/api/vault/items/{item_id}", signed_in(state, calls(svc::delete_vault_item, user_id, item, ok)));
    r.post("/api/vault/reset", signed_in(state, calls(svc::reset_vault, user_id, body<svc::VaultResetIn>, ok)));
    return r;
}

}  // namespace pagelark::routers
