#pragma once
// What categories and collections keep across requests.
#include "core/server_job.hpp"
#include "core/task_queue.hpp"
#include "services/categories/categories.hpp"
#include "services/categories/category_sync_marks.hpp"

namespace pagelark::services {

struct CategoriesState {
    CategoriesState(AppState& state, const ServerJobKey& jobs);

    // Category configurations stored in another form than the answer's.
    CategoryConfigForms configs;
    // Background enrichment of collected notes (covers, video cards).
    TaskQueue enrichment_tasks;
    // The finisher of the marks for sync that category changes still owe.
    OwedSyncMarks owed_sync_marks;
};

}  // namespace pagelark::services
