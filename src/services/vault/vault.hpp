#pragma once
// The vault: per-user key-derivation parameters, a verifier and items that
// the browser encrypts. The server only checks shapes and lengths, limits
// writes and hands the values back; it never decrypts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct VaultMetaIn {
    std::string kdf_salt;
    std::int64_t kdf_iters = 0;
    std::string verifier_iv;
    std::string verifier_data;
};

struct VaultRekeyItem {
    std::optional<std::int64_t> id;
    std::string iv;
    std::string data;
};

// Field checks (AppError 422 with the first failing field's message).
void validate_vault_item(std::string_view iv, std::string_view data);
void validate_vault_meta(const VaultMetaIn& meta);

// Each answers the route's compact JSON text; refusals throw AppError.
Task<std::string> vault_meta_json(AppState& state, std::int64_t user_id);
Task<std::string> setup_vault(AppState& state, std::int64_t user_id, const VaultMetaIn& meta);
Task<std::string> reset_vault(AppState& state, std::int64_t user_id, const std::string& confirm);
Task<std::string> list_vault_items(AppState& state, std::int64_t user_id);
Task<std::string> create_vault_item(AppState& state, std::int64_t user_id, const std::string& iv,
                                    const std::string& data);
Task<std::string> update_vault_item(AppState& state, std::int64_t user_id, std::int64_t item_id,
                                    const std::string& iv, const std::string& data);
Task<std::string> delete_vault_item(AppState& state, std::int64_t user_id, std::int64_t item_id);
Task<std::string> rekey_vault(AppState& state, std::int64_t user_id, const VaultMetaIn& meta,
                              const std::vector<VaultRekeyItem>& items);

}  // namespace pagelark::services
