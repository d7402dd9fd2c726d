#pragma once
// The AI prompt templates: GET/POST /api/ai/templates, PATCH/DELETE
// /api/ai/templates/{template_id}, POST .../favorite and .../render.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router ai_templates_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
