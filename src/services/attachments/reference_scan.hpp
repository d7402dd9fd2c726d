#pragma once
// Every "/uploads/<path>" reference in the text columns that can hold one,
// across all users: current content (notes, feedback, avatars, category
// covers, skins, settings) and, separately, saved note versions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/attachments/id_set.hpp"

namespace pagelark::services {

// Reference path -> ids of the notes whose text holds it (empty when only
// other rows do).
using UploadRefs = std::unordered_map<std::string, IdSet>;

struct ScanNote {
    std::optional<std::int64_t> user_id;
    std::string title;
};

struct ScanResult {
    UploadRefs refs;
    std::unordered_set<std::string> ebook_hashes;
    std::unordered_map<std::int64_t, ScanNote> notes;
};

// How the pattern's fixed prefix is looked for: the processor's best form,
// or one named form (the tests run each the processor has).
enum class PrefixSearch { Best, Sse2, Avx2 };
bool prefix_search_available(PrefixSearch how);

// Calls f(path) for every match of the upload pattern, left to right.
void for_each_upload_ref(std::string_view text, const std::function<void(std::string_view)>& f,
                         PrefixSearch how = PrefixSearch::Best);

void collect_upload_refs(UploadRefs& refs, std::string_view text, std::optional<std::int64_t> note_id);

// The "sha256" text of properties {"ebook": {"sha256": "..."}}, if any.
std::optional<std::string> ebook_hash_of_properties(std::string_view properties);

// Both read their tables in id pages, so only the result maps stay in memory.
// Database errors are thrown.
Task<ScanResult> scan_upload_references(db::Pool& pool);
Task<UploadRefs> scan_version_references(db::Pool& pool);

}  // namespace pagelark::services
