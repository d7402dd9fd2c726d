/*
 * Fetches covers and video cards for collected notes, either as a queued job after a save or for a
 * batch of notes on request. Both ways choose by the source URL: a video reference goes to
 * enrich_note_from_bilibili, other pages go through fetch_note_cover, which reads the preview
 * image address, downloads the image, stores it and updates the row. Time passes between these
 * steps, so jobs reread the note before working and the final update tests the row again. Failures
 * along the download path become an empty or false result, not an exception.
 */
#include "core/validation.hpp"
#include "services/categories/enrichment.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "error.hpp"
#include "services/categories/categories_state.hpp"
#include "services/categories/collection_dispatch.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/preview.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/request_waits.hpp"
#include "services/uploads/image_store.hpp"
#include "services/video_site/video_site.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

// One byte above the largest accepted image: a body of exactly kImageMaxBytes stays below the cap,
// while a longer one can still be told apart from it by the size test after the download.
constexpr std::size_t kCoverCap = kImageMaxBytes + 1;
// Counts the first request as well, so at most three redirects are followed.
constexpr int kCoverRequests = 4;

bool same_source(const db::NoteRow& row, std::string_view url) { return row.source_url && *row.source_url == url; }

// The job may run long after the save, so the note is read again and left alone if it is gone,
// already has a cover, or now points to another source. The URL is taken by value because the
// coroutine outlives the call that created it.
Task<void> cover_task(Process& state, NoteId note, CallerId caller, std::string url) {
    auto row = co_await fetch_collection_note_quiet(state, note, caller);
    if (!row || row->origin.empty() || row->cover_url || !same_source(*row, url)) co_return;
    co_await fetch_note_cover(state, fetch::FetchCaller::background(), *row);
}

Task<void> video_card_task(AppState& state, NoteId note, CallerId caller, std::string url) {
    auto row = co_await fetch_collection_note_quiet(state, note, caller);
    if (!row || row->origin.empty() || !same_source(*row, url)) co_return;
    // A note that has both the card marker and a cover is finished; if either is missing, the
    // whole enrichment runs again.
    bool has_card = row->content && row->content->find(kVideoCardMarker) != std::string::npos;
    if (has_card && row->cover_url) co_return;
    co_await enrich_note_from_bilibili(state, fetch::FetchCaller::background(), *row);
}

Task<std::optional<CoverImage>> download_cover(Process& state, fetch::FetchCaller caller, std::string url) {
    auto client = fetch::build_fetch_client(*state.fetch_guard, std::move(caller), std::chrono::seconds(10));
    client->limit_total(std::chrono::seconds(30));
    const std::vector<std::pair<std::string, std::string>> extra{{"User-Agent", "Pagelark-CoverBot/1.0"}};
    for (int request = 0; request < kCoverRequests; ++request) {
        // The check sits inside the loop so that each redirect target passes it before being
        // requested, not just the first address.
        co_await fetch::check_public_host(*client, url);
        auto res = co_await fetch::send_capped_get(*client, url, "image/*,*/*;q=0.8", extra, kCoverCap);
        if (fetch::is_redirect_status(res.status)) {
            auto location = fetch::redirect_location(res);
            if (!location) co_return std::nullopt;
            auto next = fetch::join_url_whatwg(url, *location);
            if (!next || !(next->starts_with("http://") || next->starts_with("https://"))) co_return std::nullopt;
            url = std::move(*next);
            continue;
        }
        // An image cut off at the cap is discarded, never stored in part.
        if (res.status > 399 || res.truncated || res.body.size() > kImageMaxBytes) co_return std::nullopt;
        auto ext = sniff_image_ext(res.body);
        if (!ext) co_return std::nullopt;
        co_return CoverImage{std::move(res.body), std::string(image_mime_for_ext(*ext))};
    }
    // Reached when the fourth answer was yet another redirect.
    co_return std::nullopt;
}

}  // namespace

Task<std::optional<CoverImage>> fetch_cover_image(Process& state, fetch::FetchCaller caller, std::string url) {
    try {
        co_return co_await download_cover(state, std::move(caller), std::move(url));
    } catch (const std::exception&) {
        // Refused hosts and failed transfers alike: no cover.
        co_return std::nullopt;
    }
}

// The image is stored first because the update needs its URL. From then on the result is true,
// even if the update matches no row or throws, so callers cannot read it as proof that the note's
// cover changed.
Task<bool> update_note_cover(Process& state, db::NoteRow& row, const CoverImage& image) {
    UploadedImageOut stored;
    try {
        ImageToStore in;
        in.caller = CallerId{row.user_id.value_or(0)};
        in.mime_type = image.content_type;
        in.original_name = "cover";
        in.purpose = "cover";
        in.bytes.data = image.bytes;
        stored = co_await store_uploaded_image(state, std::move(in));
    } catch (const std::exception&) {
        co_return false;
    }
    try {
        // A cover set or a trashing meanwhile wins over the download.
        auto r = co_await write_note(
            state, UserId{row.user_id.value_or(0)}, NoteId{row.id},
            "UPDATE notes SET cover_url = ?, updated_at = NOW() WHERE id = ? AND cover_url IS NULL AND "
            "deleted_at IS NULL",
            db::detail::make_params(stored.url, row.id));
        // Zero affected rows means the WHERE conditions no longer held, so the caller's copy keeps
        // its old cover value.
        if (r.rows_affected > 0) row.cover_url = stored.url;
    } catch (const std::exception&) {
    }
    co_return true;
}

Task<bool> fetch_note_cover(Process& state, fetch::FetchCaller caller, db::NoteRow& row) {
    if (!row.source_url || row.source_url->empty()) co_return false;
    std::optional<std::string> image_url;
    try {
        // `caller` is passed on here without a move because the image download below still needs
        // it; moving it at this point would leave that second fetch with an emptied caller.
        auto card = co_await fetch::fetch_html_for_preview(*state.fetch_guard, caller, *row.source_url);
        image_url = std::move(card.image);
    } catch (const std::exception&) {
        co_return false;
    }
    if (!image_url) co_return false;
    auto image = co_await fetch_cover_image(state, std::move(caller), std::move(*image_url));
    if (!image) co_return false;
    co_return co_await update_note_cover(state, row, *image);
}

// At most 4 run at once and 1,000 wait, the owner that runs fewest first (core/task_queue.hpp).
// The job is charged to the owner of the request that saved the note.
Task<void> spawn_source_enrichment(AppState& state, NoteId note, CallerId caller, std::string_view source_url) {
    if (source_url.empty()) co_return;
    // The queued job runs after this call has returned, so it must own the text; capturing the
    // view could leave it pointing at freed memory.
    std::string url(source_url);
    bool video = parse_bilibili_video_ref(url, *state.video_site).has_value();
    auto start = co_await state.detached_work.starter(TaskQueue::bound());
    // A full queue drops the job, as if its enrichment had failed.
    state.categories->enrichment_tasks.submit(std::move(start), [&state, note, caller, url, video]() -> Task<void> {
        // The lambda is not itself a coroutine: it hands its captures by value to one that keeps
        // its own copies. With a co_await written in the lambda body, the captures would have to
        // live until the job ends.
        if (video) return video_card_task(state, note, caller, url);
        return cover_task(state, note, caller, url);
    });
}

BackfillIn BackfillIn::read(PyFields& in) {
    BackfillIn out;
    const PyValue* raw = in.member("limit");
    // An absent limit keeps the default of 20. On a bad value the default is returned too, with
    // the issue recorded in `in`, so the result counts only once `in` is known to have no issues.
    if (raw == nullptr) return out;
    // Digit texts only, and saturating: not the lax reading of PyFields::integer.
    auto value = validate_int_field("limit", *raw);
    if (auto* issue = std::get_if<Issue>(&value)) {
        in.add(std::move(*issue));
        return out;
    }
    const Int128 limit = std::get<Int128>(value);
    // The comparison happens before the narrowing cast, so an oversized number is reported and not
    // wrapped: 1 and 50 pass, 0 and 51 are refused.
    if (limit < 1 || limit > 50)
        in.add(int_bound_issue(in.loc("limit"), *raw, limit, 1, 50));
    else
        out.limit = static_cast<std::int64_t>(limit);
    return out;
}

Task<std::vector<db::NoteOut>> backfill_covers(AppState& state, CallerId caller, std::int64_t limit,
                                               const Event* gone, std::chrono::steady_clock::duration budget) {
    // The deadline is looked at between notes only, so a fetch already under way may run past it.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto candidates = co_await state.pool.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) +
            " FROM notes WHERE user_id = ? AND origin != '' AND deleted_at IS NULL AND source_url IS NOT NULL AND "
            "source_url != '' AND cover_url IS NULL ORDER BY id DESC LIMIT " +
            std::to_string(limit),
        caller);
    std::vector<std::int64_t> ids;
    for (const auto& row : candidates) ids.push_back(row.id);
    const auto who = fetch::FetchCaller::user(caller).watching(gone);
    for (auto& row : candidates) {
        // Past the budget the remaining notes are listed as they are.
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Thrown outside the try block below, so it ends the whole call instead of being swallowed
        // as the failure of one note.
        if (client_has_gone(gone)) throw client_gone_error();
        try {
            if (parse_bilibili_video_ref(row.source_url, *state.video_site)) {
                bool found = co_await enrich_note_from_bilibili(state, who, row);
                // A video that yields nothing falls through to the ordinary page preview. The
                // catch keeps one failing note from stopping the rest.
                if (found) continue;
            }
            co_await fetch_note_cover(state, who, row);
        } catch (const std::exception&) {
        }
    }
    // Asked again because the client may have left during the last fetch, whose exception the loop
    // would have swallowed.
    if (client_has_gone(gone)) throw client_gone_error();
    std::vector<db::NoteOut> out;
    // Each note is read afresh, in the newest-first order of the query, so the answer shows what
    // is stored now. Notes that are no longer found are left out, and a failed read is logged and
    // costs only that note.
    for (auto id : ids) {
        std::optional<db::NoteRow> row;
        try {
            row = co_await fetch_collection_note(state, caller, NoteId{id});
        } catch (const std::exception& e) {
            log::get("pagelark_backend::error").error("database error: {}", e.what());
            continue;
        }
        if (!row) continue;
        out.push_back(co_await collection_note_out(state, *row));
    }
    co_return out;
}

}  // namespace pagelark::services
