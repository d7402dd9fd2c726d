#pragma once
// The vault: per-user key-derivation parameters, a verifier and items that
// the browser encrypts. The server only checks shapes and lengths, limits
// writes and hands the values back; it never decrypts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct VaultMetaIn {
    std::string kdf_salt;
    std::int64_t kdf_iters = 0;
    std::string verifier_iv;
    std::string verifier_data;
};
PAGELARK_RECORD(VaultMetaIn, kdf_salt, kdf_iters, verifier_iv, verifier_data)

// One item of a re-key body: with an id it replaces that item, without one
// it is new.
struct VaultRekeyItem {
    static constexpr std::string_view kTypeName = "RekeyItemIn";
    std::optional<std::int64_t> id;
    std::string iv;
    std::string data;
};
PAGELARK_RECORD(VaultRekeyItem, id, iv, data)

// The bodies of the vault routes; refusals name them as the routes do.
struct VaultItemIn {
    static constexpr std::string_view kTypeName = "ItemIn";
    std::string iv;
    std::string data;
};
PAGELARK_RECORD(VaultItemIn, iv, data)

// The key-derivation members, at the top level of both bodies.
struct VaultMetaBody : VaultMetaIn {
    static constexpr std::string_view kTypeName = "MetaIn";
};
PAGELARK_DERIVED_RECORD(VaultMetaBody, VaultMetaIn)

struct VaultRekeyIn : VaultMetaIn {
    static constexpr std::string_view kTypeName = "RekeyIn";
    std::vector<VaultRekeyItem> items;
};
PAGELARK_DERIVED_RECORD(VaultRekeyIn, VaultMetaIn, items)
PAGELARK_DEFAULTED(VaultRekeyIn, items)

struct VaultResetIn {
    static constexpr std::string_view kTypeName = "ResetIn";
    std::string confirm;
};
PAGELARK_RECORD(VaultResetIn, confirm)

// The answers (to_py), keys as the browser reads them.
struct VaultItemOut {
    db::OptTime createdAt;
    std::string data;
    std::int64_t id = 0;
    std::string iv;
    db::OptTime updatedAt;
};
PAGELARK_RECORD(VaultItemOut, createdAt, data, id, iv, updatedAt)

struct VaultVerifierOut {
    std::string data;
    std::string iv;
};
PAGELARK_RECORD(VaultVerifierOut, data, iv)

struct VaultMetaOut {
    db::OptTime createdAt;
    std::int64_t kdfIters = 0;
    std::string kdfSalt;
    db::OptTime updatedAt;
    VaultVerifierOut verifier;
};
PAGELARK_RECORD(VaultMetaOut, createdAt, kdfIters, kdfSalt, updatedAt, verifier)

struct VaultMetaAnswer {
    VaultMetaOut meta;
};
PAGELARK_RECORD(VaultMetaAnswer, meta)

struct VaultItemAnswer {
    VaultItemOut item;
};
PAGELARK_RECORD(VaultItemAnswer, item)

struct VaultItemsAnswer {
    std::vector<VaultItemOut> items;
};
PAGELARK_RECORD(VaultItemsAnswer, items)

struct VaultRekeyAnswer {
    std::vector<VaultItemOut> items;
    VaultMetaOut meta;
};
PAGELARK_RECORD(VaultRekeyAnswer, items, meta)

// Field checks (AppError 422 with the first failing field's message).
void validate_vault_item(std::string_view iv, std::string_view data);
void validate_vault_meta(const VaultMetaIn& meta);

// Refusals throw AppError. No meta yet: nullopt.
Task<std::optional<VaultMetaOut>> vault_meta(Process& state, CallerId caller);
Task<VaultMetaAnswer> setup_vault(Process& state, CallerId caller, const VaultMetaIn& meta);
Task<void> reset_vault(Process& state, CallerId caller, VaultResetIn in);
Task<VaultItemsAnswer> list_vault_items(Process& state, CallerId caller);
Task<VaultItemAnswer> create_vault_item(Process& state, CallerId caller, VaultItemIn in);
Task<VaultItemAnswer> update_vault_item(Process& state, CallerId caller, VaultItemId path_item, VaultItemIn in);
Task<void> delete_vault_item(Process& state, CallerId caller, VaultItemId item);
Task<VaultRekeyAnswer> rekey_vault(Process& state, CallerId caller, VaultRekeyIn in);

}  // namespace pagelark::services
