#pragma once
// /api/attachments/files: note attachments uploaded, listed, bound, read,
// downloaded and moved to the attachment trash.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router attachments_notes_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
