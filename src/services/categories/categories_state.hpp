#pragma once
// What categories and collections keep across requests.
#include "core/runtime.hpp"
#include "core/task_queue.hpp"
#include "services/categories/categories.hpp"

namespace pagelark::services {

struct CategoriesState {
    explicit CategoriesState(Runtime& rt) : enrichment_tasks(rt, 4, 1000) {}

    // Category configurations stored in another form than the answer's.
    CategoryConfigForms configs;
    // Background enrichment of collected notes (covers, video cards).
    TaskQueue enrichment_tasks;
};

}  // namespace pagelark::services
