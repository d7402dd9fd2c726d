/*
 * Pushes one feedback item into the task list of a Brindle service over HTTP. The list is read
 * whole, searched for the item's marker, extended by one task and written back whole, all while
 * holding the folder's slot on the feedback board. The marker opens the task text and is how a
 * repeated push is recognised. The feedback is set to processing after these calls, so a failed
 * one leaves its status as it was.
 */
#include "services/feedback/brindle_push.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "path_settings.hpp"
#include "proxy/brindle_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/feedback/feedback_records.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::feedback {
namespace {

namespace bj = boost::json;

// A task of the Brindle list, as its API takes it.
struct BrindleItem {
    std::string id;
    // Sent as an empty array; screenshots are named by path inside the prompt.
    bj::value images;
    // The task text goes into `prompt`, where items_have_marker looks for it; `proment` is sent
    // empty.
    std::string proment, prompt;
    std::optional<std::string> selfheal;
    std::string state, time;
    std::optional<std::string> timeout;
};
PAGELARK_RECORD(BrindleItem, id, images, proment, prompt, selfheal, state, time, timeout)

struct BrindleList {
    std::string folder;
    // Kept as raw JSON, so tasks already in the list go back with members that BrindleItem does
    // not have.
    bj::value items;
};
PAGELARK_RECORD(BrindleList, folder, items)

constexpr auto kBrindleTimeout = std::chrono::seconds(20);
// A list larger than this is not a task list we can write back whole.
constexpr std::uint64_t kMaxListBytes = 32ull << 20;

std::string form_encode(std::string_view text) {
    std::string out;
    // Works on bytes, so a character outside ASCII becomes several escapes: "a 工" gives
    // "a+%E5%B7%A5".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

struct BrindleCall {
    // Held by reference, so state, base and token must outlive each awaited call.
    Process& state;
    const std::string& base;
    const std::string& token;

    // The answer, or the 502 text of a failure.
    Task<http::HttpResponse> operator()(std::string method, std::string path, std::optional<std::string> body) const {
        http::HttpRequest req;
        req.method = std::move(method);
        req.url = base + path;
        req.headers.set("content-type", "application/json");
        if (!token.empty()) req.headers.set("x-token", token);
        if (body) req.body = std::move(*body);
        req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBrindleTimeout);
        req.follow_redirects = false;
        req.max_body_bytes = kMaxListBytes;
        http::HttpResponse res;
        try {
            res = co_await state.loopback_client->send(std::move(req));
        } catch (const http::HttpError& e) {
            // An answer over kMaxListBytes means the service was reached, so it is not reported as
            // unreachable like the other transport errors.
            if (e.kind() == http::HttpErrorKind::TooLarge) throw internal_error(std::string("读取失败: ") + e.what());
            throw bad_gateway("Brindle 后端不可达（" + base + "）");
        }
        if (res.status == 401) throw bad_gateway("Brindle 访问令牌校验失败（核对 Brindle backend/token.txt）");
        if (res.status >= 400) {
            // Leaves the query out of the message: "/api/lists?folder=x" becomes "/api/lists".
            // Without a '?' find gives npos and the path stays whole.
            auto bare = path.substr(0, path.find('?'));
            throw bad_gateway(fmt::format("Brindle {} 返回 HTTP {}", bare, res.status));
        }
        co_return res;
    }
};

bool items_have_marker(const bj::array& items, std::string_view marker) {
    for (const auto& item : items) {
        const auto* obj = item.if_object();
        if (!obj) continue;
        auto it = obj->find("prompt");
        if (it != obj->end() && it->value().is_string() &&
            std::string_view(it->value().get_string()).find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace

// The closing bracket ends the number, so the marker of item 1 is not found in the text of item
// 12. Changing this wording would stop earlier pushes from being recognised.
std::string brindle_task_marker(std::int64_t id) { return fmt::format("【Pagelark 共创反馈 #{}】", id); }

std::string build_brindle_task_text(const db::FeedbackRow& row, std::string_view author,
                                    const std::vector<std::string>& subtasks, const std::filesystem::path& data_dir) {
    std::string_view label = row.category == "bug" ? "问题反馈" : row.category == "suggestion" ? "功能建议" : "其他";
    std::string text = fmt::format("{}{} · 来自 {}", brindle_task_marker(row.id), label, author);
    text += "\n" + row.content;
    for (const auto& s : subtasks) text += "\n验收子项：" + s;
    if (row.env_info && !row.env_info->empty()) text += "\n环境信息：" + *row.env_info;
    // Counts the images listed, not the URLs read, so a skipped URL leaves no gap in the numbers.
    int n = 0;
    for (const auto& url : parse_image_urls(row.image_urls)) {
        if (!is_upload_path(url)) continue;
        // Leading slashes must go, because joining a path with an absolute one would drop
        // data_dir. "/a/b.png" becomes "a/b.png" below data_dir.
        auto rel = std::string_view(url).substr(url.find_first_not_of('/'));
        text += fmt::format("\n截图{}：{}", ++n, (data_dir / std::string(rel)).string());
    }
    return text;
}

std::string brindle_task_folder(const Environment& env, const std::filesystem::path& repo_root) {
    // An empty variable counts as unset. The fallback is the parent of the repository, so
    // "/srv/app" gives "/srv"; a path without a parent, or a root, which is its own parent, is
    // used itself.
    if (auto v = env.get("BRINDLE_TASK_FOLDER"); v && !v->empty()) return *v;
    auto parent = repo_root.has_parent_path() && repo_root.parent_path() != repo_root ? repo_root.parent_path()
                                                                                      : repo_root;
    return utf8::lossy(parent.string());
}

Task<BrindlePushOut> push_feedback_to_brindle(AppState& state, FeedbackId item, std::string token, const Event* gone) {
    auto row = co_await load_feedback(state, item);
    if (!row) throw not_found("反馈不存在");
    if (row->status == "resolved" || row->status == "closed") throw conflict("该反馈已解决/关闭，无需再推送到 Brindle");
    auto author = co_await author_display_name(state, UserId{row->user_id});
    std::vector<std::string> subtasks;
    for (auto& s : co_await state.pool.fetch_all<std::string>(
             "SELECT content FROM feedback_subtasks WHERE feedback_id = ? ORDER BY id", item))
        subtasks.push_back(std::move(s));
    auto marker = brindle_task_marker(row->id);
    auto text = build_brindle_task_text(*row, author, subtasks, state.config.paths->data_dir);
    auto folder = brindle_task_folder(*state.environment, state.config.paths->repo_root);
    const std::string& base = state.config.brindle->brindle_up;
    BrindleCall call{state, base, token};

    // Pushes into one folder read and write its list one after the other,
    // so no pushed task is lost to a concurrent write.
    auto& board = *state.feedback_board;
    // The duplicate check depends on this wait too: a second push of the same item reads the list
    // after the first has written its marker.
    auto hold = co_await board.push_folders.acquire_for(state.runtime, folder, board.push_wait, 1, gone);
    if (!hold) refuse_wait(gone, "a Brindle push", "Brindle 推送繁忙，请稍后重试", 10);

    auto read = co_await call("GET", "/api/lists?folder=" + form_encode(folder), std::nullopt);
    bj::error_code ec;
    auto answer = bj::parse(read.body, ec);
    if (ec) throw internal_error("Brindle /api/lists 返回的不是 JSON");
    // A missing or null "items" counts as an empty list. Another type is refused, since the POST
    // below would overwrite it.
    bj::array items;
    if (const auto* obj = answer.if_object()) {
        auto it = obj->find("items");
        if (it != obj->end() && !it->value().is_null()) {
            if (!it->value().is_array()) throw internal_error("Brindle /api/lists 返回的 items 不是列表");
            items = it->value().get_array();
        }
    }
    bool duplicate = items_have_marker(items, marker);
    std::optional<std::string> new_id;
    if (!duplicate) {
        new_id = random_hex(3);
        // The values follow the member order of BrindleItem, and neighbouring strings could be
        // swapped without a compile error.
        BrindleItem item{*new_id, bj::array(), "", text, std::nullopt, "pending", "", std::nullopt};
        items.push_back(to_json(item));
        // Named first: g++ 12 mishandles a braced temporary inside a co_await.
        auto list = record_text<record_style::sorted>(BrindleList{folder, std::move(items)});
        co_await call("POST", "/api/lists", std::move(list));
    }
    // Runs for duplicates too: if an earlier push wrote the list but failed before this update,
    // pushing again sets the status without adding a second task.
    if (row->status != "processing")
        co_await state.pool.execute("UPDATE feedbacks SET status = 'processing' WHERE id = ?", item);

    // Built before `folder` and `new_id` are moved into the answer. new_id is empty for a
    // duplicate, and that branch does not read it.
    auto message = duplicate ? fmt::format("该反馈已在 Brindle 清单中（{}），未重复添加", folder)
                             : fmt::format("已加入 Brindle 待执行清单（{} · 条目 {}）", folder, *new_id);
    co_return BrindlePushOut{true, duplicate, std::move(new_id), std::move(folder), "processing", std::move(message)};
}

}  // namespace pagelark::services::feedback
