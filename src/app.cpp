#include "app.hpp"

#include "extractors/auth.hpp"
#include "http/gzip.hpp"
#include "middleware/client_address.hpp"
#include "middleware/cors.hpp"
#include "middleware/request_metrics.hpp"
#include "middleware/restore_gate.hpp"
#include "path_settings.hpp"
#include "proxy/forward.hpp"
#include "routers/accounts.hpp"
#include "routers/accounts_misc.hpp"
#include "routers/accounts_points.hpp"
#include "routers/admin.hpp"
#include "routers/admin_access.hpp"
#include "routers/admin_dashboard.hpp"
#include "routers/admin_perf.hpp"
#include "routers/ai.hpp"
#include "routers/ai_templates.hpp"
#include "routers/attachments.hpp"
#include "routers/attachments_diagram_trash.hpp"
#include "routers/attachments_images_cleanup.hpp"
#include "routers/attachments_notes.hpp"
#include "routers/batch.hpp"
#include "routers/bookstore.hpp"
#include "routers/brindle.hpp"
#include "routers/calendar.hpp"
#include "routers/categories.hpp"
#include "routers/categories_collections.hpp"
#include "routers/categories_collections_remote.hpp"
#include "routers/collab.hpp"
#include "routers/comments.hpp"
#include "routers/community.hpp"
#include "routers/english_reading.hpp"
#include "routers/feedback.hpp"
#include "routers/full_export.hpp"
#include "routers/habits.hpp"
#include "routers/health.hpp"
#include "routers/imports.hpp"
#include "routers/literature.hpp"
#include "routers/note_lock.hpp"
#include "routers/notes.hpp"
#include "routers/notes_batch.hpp"
#include "routers/notifications.hpp"
#include "routers/plugins.hpp"
#include "routers/plugins_client_downloads.hpp"
#include "routers/questions.hpp"
#include "routers/quote_topics.hpp"
#include "routers/reading.hpp"
#include "routers/reading_ebooks.hpp"
#include "routers/recall.hpp"
#include "routers/server_backup.hpp"
#include "routers/server_backup_status.hpp"
#include "routers/settings.hpp"
#include "routers/sharing.hpp"
#include "routers/sharing_flowchart.hpp"
#include "routers/sharing_precheck.hpp"
#include "routers/skins.hpp"
#include "routers/snapshots.hpp"
#include "routers/snippets.hpp"
#include "routers/split_merge.hpp"
#include "routers/study.hpp"
#include "routers/sync.hpp"
#include "routers/templates.hpp"
#include "routers/uploads.hpp"
#include "routers/uploads_images.hpp"
#include "routers/uploads_media.hpp"
#include "routers/user_backup.hpp"
#include "routers/vault.hpp"
#include "routers/version_backups.hpp"
#include "routers/vocab.hpp"
#include "routers/web_capture_clipper.hpp"
#include "routers/web_capture_link_preview.hpp"
#include "routers/web_capture_saver.hpp"
#include "routers/wordbook.hpp"
#include "routers/wordbook_extras.hpp"
#include "routers/writing_dict.hpp"
#include "routers/writing_stats.hpp"
#include "server_settings.hpp"
#include "state.hpp"
#include "static_files/static_files.hpp"

namespace pagelark {

namespace {

void add_api_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
    routers::add_health_route(router, state);
    // Module routers, in their fixed order.
    routers::add_accounts_routes(router, state);
    router.merge(routers::notes_router(state));
    router.merge(routers::comments_router(state));
    routers::add_notes_batch_routes(router, state);
    router.merge(routers::categories_router(state));
    router.merge(routers::sync_router(state));
    router.merge(routers::uploads_images_router(state));
    router.merge(routers::note_lock_router(state));
    router.merge(routers::server_backup_status_router(state));
    router.merge(routers::snippets_router(state));
    router.merge(routers::plugins_client_downloads_router(state));
    router.merge(routers::writing_stats_router(state));
    router.merge(routers::batch_router(state));
    router.merge(routers::attachments_diagram_trash_router(state));
    routers::add_accounts_points_routes(router, state);
    router.merge(routers::snapshots_router(state));
    router.merge(routers::english_reading_router(state));
    router.merge(routers::templates_router(state));
    router.merge(routers::version_backups_router(state));
    router.merge(routers::web_capture_link_preview_router(state));
    routers::add_accounts_misc_routes(router, state);
    routers::add_health_client_errors_route(router, state);
    routers::add_admin_access_routes(router, state);
    routers::add_admin_perf_routes(router, state);
    router.merge(routers::community_router(state));
    router.merge(routers::quote_topics_router(state));
    router.merge(routers::questions_router(state));
    router.merge(routers::reading_router(state));
    router.merge(routers::vocab_router(state));
    router.merge(routers::recall_router(state));
    router.merge(routers::writing_dict_router(state));
    router.merge(routers::categories_collections_router(state));
    router.merge(routers::calendar_router(state));
    router.merge(routers::split_merge_router(state));
    router.merge(routers::habits_router(state));
    router.merge(routers::feedback_router(state));
    router.merge(routers::user_backup_router(state));
    router.merge(routers::full_export_router(state));
    router.merge(routers::plugins_router(state));
    router.merge(routers::uploads_router(state));
    router.merge(routers::attachments_router(state));
    router.merge(routers::attachments_images_cleanup_router(state));
    router.merge(routers::categories_collections_remote_router(state));
    router.merge(routers::imports_router(state));
    router.merge(routers::reading_ebooks_router(state));
    router.merge(routers::web_capture_saver_router(state));
    router.merge(routers::web_capture_clipper_router(state));
    router.merge(routers::skins_router(state));
    router.merge(routers::uploads_media_router(state));
    router.merge(routers::attachments_notes_router(state));
    router.merge(routers::sharing_flowchart_router(state));
    router.merge(routers::sharing_router(state));
    router.merge(routers::sharing_precheck_router(state));
    router.merge(routers::wordbook_router(state));
    router.merge(routers::wordbook_extras_router(state));
    router.merge(routers::settings_router(state));
    router.merge(routers::vault_router(state));
    router.merge(routers::study_router(state));
    router.merge(routers::admin_router(state));
    router.merge(routers::admin_dashboard_router(state));
    router.merge(routers::server_backup_router(state));
    router.merge(routers::notifications_router(state));
    router.merge(routers::ai_templates_router(state));
    router.merge(routers::literature_router(state));
    router.merge(routers::bookstore_router(state));
    router.merge(routers::ai_router(state));
    router.merge(routers::collab_router(state));
    router.merge(routers::collab_ws_router(state));

    // The sibling tool: its API, its WebSocket and its configuration route.
    routers::add_brindle_routes(router, state);
    // Every /api/ path (and method) without a handler of its own.
    proxy::add_python_fallback_routes(router, state);
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state) {
    // Fails start-up for a "*" origin before anything else is built.
    auto cors = middleware::make_cors_policy(state->config.server->cors_origins);

    auto router = std::make_shared<http::Router>();
    add_api_routes(*router, state);
    static_files::add_static_routes(*router, state);
    http::RouteOptions pages;
    pages.no_body = true;
    router->fallback(static_files::spa_fallback_handler(state), pages);
    static_files::add_upload_route(*router, state);

    // Outermost first; each wraps every route and the fallback after routing.
    router->use(middleware::restore_gate_middleware(state));
    router->use(middleware::request_metrics_middleware(state));
    router->use(middleware::client_address_middleware(state));
    router->use(middleware::cors_middleware(std::move(cors)));
    router->set_default_body_limit(http::kDefaultBodyLimit);
    router->set_memory_body_limit(http::kMemoryBodyLimit);
    // Bodies spooled to disk stay in this instance's own folder, where the
    // next start-up finds what a crash left.
    if (!state->config.paths->spool_dir.empty()) router->set_temp_dir(state->config.paths->spool_dir);
    // Its outcome travels with the request to the route's wrapper.
    router->set_sign_in_check(
        [state](http::Request& req) { return extractors::check_sign_in_first(*state, req); });
    // Unchecked, read before anything: the owner of the request's reads.
    router->set_token_user([state](const http::Request& req) { return extractors::bearer_token_user(*state, req); });
    // Shares per client address key it as the bounds per address do.
    router->set_client_address([state](const http::Request& req) { return extractors::client_ip_text(*state, req); });
    // Leaves the uploads route and event streams alone.
    router->use(http::gzip_middleware(state->runtime));
    return router;
}

}  // namespace pagelark
