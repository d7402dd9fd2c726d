/*
 * Probes the source address of a note, stores a verdict on it, and can switch the note to the
 * address its redirects led to. A check passes the stored address to probe_source_link, which
 * follows redirects one by one and turns the final status into a verdict. The new address recorded
 * with a "moved" verdict is what apply_source_url later copies over the old one, clearing the
 * check's results. Both operations read the note again after writing, so the answer reflects the
 * stored row.
 */
#include "services/categories/source_links.hpp"

#include <limits>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/categories/collection_dispatch.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/request_waits.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kNoAccess = "笔记不存在或无权访问";
constexpr int kProbeRequests = 6;  // the first one and five redirects

// The verdict views string literals, so it stays valid after the probe ends. A new address is
// present only with "moved".
struct Probe {
    std::string_view verdict;
    std::optional<std::string> new_url;
};

// Makes "/a//" equal to "/a", and "/" equal to an empty path.
std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The current address and final status once the redirects are followed;
// none when a hop fails (host refused, transfer failed, bad redirect).
struct Landing {
    std::string url;
    // Zero stands for no final status: a redirect without a usable location, or one still
    // redirecting after the last request.
    int status = 0;
};
Task<std::optional<Landing>> follow_source_link(Process& state, fetch::FetchCaller caller, std::string url) {
    auto client = fetch::build_fetch_client(*state.fetch_guard, std::move(caller), std::chrono::seconds(8));
    // Six requests of 8 s could add up to 48 s, so the whole chain has its own, lower limit.
    client->limit_total(std::chrono::seconds(30));
    for (int request = 0; request < kProbeRequests; ++request) {
        // Checked on every hop, not just the first, since a redirect can lead to a host that has
        // not been checked yet.
        co_await fetch::check_public_host(*client, url);
        auto res = co_await fetch::send_capped_get(*client, url, "*/*", {}, 1);
        if (!fetch::is_redirect_status(res.status)) co_return Landing{std::move(url), res.status};
        auto location = fetch::redirect_location(res);
        if (!location) co_return Landing{std::move(url), 0};
        // Joined to the address of this hop, not to the original source, so a relative location
        // such as "/b" resolves against the page that sent it.
        auto next = fetch::join_url_whatwg(url, *location);
        if (!next) co_return std::nullopt;
        fetch::validate_http_url(*next);
        url = std::move(*next);
    }
    // Reached when all six responses were redirects; status 0 then becomes "unreachable".
    co_return Landing{std::move(url), 0};
}

Task<Probe> probe_source_link(Process& state, fetch::FetchCaller caller, const std::string& source) {
    std::optional<Landing> landing;
    try {
        landing = co_await follow_source_link(state, std::move(caller), source);
    } catch (const std::exception&) {
        // A refused host and a failed transfer are both a verdict, not an error.
        landing.reset();
    }
    if (!landing) co_return Probe{"unreachable", std::nullopt};
    // The status is judged before the address: a source redirecting to a page that answers 404 is
    // "dead", and no new address is offered.
    auto verdict = source_verdict_for_status(landing->status);
    if (verdict != "ok") co_return Probe{verdict, std::nullopt};
    auto moved = detect_moved_source_url(source, landing->url);
    if (moved) co_return Probe{"moved", std::move(moved)};
    co_return Probe{"ok", std::nullopt};
}

}  // namespace

// The scheme and fragment are not compared, so going from http to https on the same host, path and
// query is no move. If either address cannot be split, no move is reported.
std::optional<std::string> detect_moved_source_url(std::string_view source, std::string_view final_url) {
    if (final_url.empty() || final_url == source) return std::nullopt;
    auto a = fetch::split_url(source);
    auto b = fetch::split_url(final_url);
    const auto* pa = std::get_if<fetch::UrlParts>(&a);
    const auto* pb = std::get_if<fetch::UrlParts>(&b);
    if (!pa || !pb) return std::nullopt;
    if (fetch::get_url_hostname(*pa).value_or("") == fetch::get_url_hostname(*pb).value_or("") &&
        without_trailing_slashes(pa->path) == without_trailing_slashes(pb->path) && pa->query == pb->query)
        return std::nullopt;
    // Without a "#", find gives npos and the whole address is kept.
    std::string_view cut = final_url.substr(0, final_url.find('#'));
    return std::string(utf8::take_chars(cut, 768));
}

std::string_view source_verdict_for_status(int status) {
    if (status == 0) return "unreachable";
    if (status == 401 || status == 403) return "restricted";
    if (status == 408 || status == 429) return "unreachable";
    // The single codes must be tested before this range, or 401 and 429 would come out as "dead".
    // So 404 is "dead", 429 and 503 are "unreachable", and 204 is "ok".
    if (status >= 400 && status <= 499) return "dead";
    if (status >= 500) return "unreachable";
    return "ok";
}

// Problems are added to the reader rather than thrown, and the note then keeps its default value.
SourceCheckBody SourceCheckBody::read(PyFields& in) {
    SourceCheckBody out;
    if (!in.is_object()) return out;
    const PyValue* raw = in.member("note_id");
    if (raw == nullptr) {
        in.add(in.missing("note_id"));
        return out;
    }
    // Digit texts only, and saturating: not the lax reading of PyFields::integer.
    auto value = validate_int_field("note_id", *raw);
    if (auto* issue = std::get_if<Issue>(&value)) {
        in.add(std::move(*issue));
        return out;
    }
    const Int128 id = std::get<Int128>(value);
    // The lower bound is tested at 128 bits, before the clamp to 64 bits; a larger id saturates
    // instead of wrapping round to some other note's id.
    if (id < 1)
        in.add(int_bound_issue(in.loc("note_id"), *raw, id, 1, kInt128Max));
    else
        out.note = NoteId{clamp_i64(id)};
    return out;
}

Task<db::NoteOut> check_source_links(Process& state, CallerId caller, SourceCheckBody in, const Event* gone) {
    const NoteId note = in.note;
    std::optional<db::NoteRow> row;
    try {
        row = co_await fetch_collection_note(state, caller, note);
    } catch (const std::exception& e) {
        // A failed load is answered like a missing note.
        log::get("pagelark_backend::error").error("database error: {}", e.what());
    }
    if (!row) throw not_found(kNoAccess);
    if (!row->source_url || row->source_url->empty()) throw not_found("该笔记没有来源链接");

    auto now = now_cst(state.clock);
    if (row->source_checked_at) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *row->source_checked_at).count();
        // A check 59 s old is answered from the stored row, one 60 s old is probed again. A
        // negative age, from a stored time ahead of the clock, does not count as recent.
        if (age >= 0 && age < 60) co_return co_await collection_note_out(state, *row);
    }
    auto probe = co_await probe_source_link(state, fetch::FetchCaller::user(caller).watching(gone), *row->source_url);
    // A probe cut for a client that left is no verdict on the link.
    if (client_has_gone(gone)) throw client_gone_error();
    // A moved link still led to a page that answered, so it gets a fresh source_ok_at; the other
    // verdicts clear that column.
    bool working = probe.verdict == "ok" || probe.verdict == "moved";
    // The check is timed when its verdict is written, by the clock that
    // stamps the note, so the stamp moves past the one stored.
    // The verdict is of the address probed: one changed meanwhile keeps its state.
    co_await write_note(state, caller, NoteId{row->id},
                        "UPDATE notes SET source_status = ?, source_checked_at = NOW(), "
                        "source_ok_at = IF(?, NOW(), NULL), source_new_url = ?, updated_at = NOW() "
                        "WHERE id = ? AND source_url <=> ?",
                        db::detail::make_params(probe.verdict, working, probe.new_url, row->id, row->source_url));
    // If the address changed during the probe, the update matched no row, and this read returns
    // the note with its newer address and state.
    auto again = co_await fetch_collection_note(state, caller, note);
    if (!again) throw internal_error(kInternalMessage);
    co_return co_await collection_note_out(state, *again);
}

// In the UPDATE, the copy into source_url has to stand before source_new_url is set to NULL,
// because MySQL evaluates the assignments of a single-table update from left to right. With the
// new address cleared, a second call finds nothing to apply.
Task<db::NoteOut> apply_source_url(Process& state, CallerId caller, NoteId note) {
    if (note.value < 1) throw unprocessable("note_id 不能小于 1");
    // Two layers of optional: the outer is empty when no row matches, the inner when the column is
    // NULL. Each has its own message below.
    auto found = co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT source_new_url FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note,
        caller);
    if (!found) throw not_found(kNoAccess);
    if (!*found || (*found)->empty()) throw not_found("没有可应用的新地址");
    // The address moved to is the one stored when the turn comes.
    co_await write_note(state, caller, note,
                        "UPDATE notes SET source_url = source_new_url, source_new_url = NULL, source_status = '', "
                        "source_checked_at = NULL, source_ok_at = NULL, updated_at = NOW() "
                        "WHERE id = ? AND deleted_at IS NULL AND source_new_url IS NOT NULL AND source_new_url != ''",
                        db::detail::make_params(note));
    auto row = co_await fetch_collection_note(state, caller, note);
    if (!row) throw not_found(kNoAccess);
    co_return co_await collection_note_out(state, *row);
}

}  // namespace pagelark::services
