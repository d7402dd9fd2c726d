#pragma once
// The word-book extras: senses, example sources, sense split, planning
// previews, attempt details, reading week, built-in books, words CSV and the
// import from the vocabulary.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router wordbook_extras_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
