// The area's holder in AppState, made here (state_holders.hpp).
#include "services/reading/ebook_store.hpp"

#include "state_holders.hpp"

namespace pagelark::services::reading {

Built<EbookGates> build_ebook_gates() { return built<EbookGates>(); }

}  // namespace pagelark::services::reading
