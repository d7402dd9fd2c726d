#include "routers/wordbook_extras.hpp"

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/multipart.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/wordbook/extra_readers.hpp"
#include "services/wordbook/word_books.hpp"
#include "services/wordbook/word_csv.hpp"
#include "services/wordbook/word_edits.hpp"
#include "services/wordbook/word_plans.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::wordbook;

constexpr std::uint64_t kBodyLimit = 138'412'032;

[[noreturn]] void refuse(std::vector<Issue> issues) {
    throw validation_issues(std::move(issues));
}

void check_oversize(const Request& req) {
    if (req.body_too_large)
        throw RejectResponse(Response::text("length limit exceeded", 413, "text/plain; charset=utf-8"));
}

// Body first, then the session: a malformed body is refused even without a token.
PyValue decoded_json(const Request& req) {
    check_oversize(req);
    auto parsed = parse_optional_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const auto* app = err->app()) throw *app;
        refuse(*err->issues());
    }
    auto& ob = std::get<OptionalBody>(parsed);
    PyValue body;
    if (ob.kind == OptionalBody::Kind::Text) body = PyValue(std::move(ob.text));
    else if (ob.kind == OptionalBody::Kind::Json) body = std::move(ob.json);
    return body;
}

// The caller and the decoded body, as the handlers below read them.
struct UserBody {
    const AuthUser& auth;
    PyValue body;
};

// A card id outside 64 bits is a missing card.
WordId card_id(const std::optional<Int128>& v) {
    auto id = svc::fit_i64(*v);
    if (!id) throw not_found("单词卡不存在");
    return WordId{*id};
}

// ---- card changes

// A sense's text: 1 to 2000 characters, kept trimmed; blank once trimmed is
// refused with `blank`.
std::string read_sense_text(const PyValue& body, std::vector<Issue>& issues, std::string_view member,
                            std::string_view blank) {
    std::string out;
    if (auto raw = svc::read_body_str(body, issues, member, 1, 2000)) {
        out = std::string(utf8::trim(*raw, true));
        if (out.empty()) issues.push_back(svc::value_error_issue(member, blank, PyValue(*raw)));
    }
    return out;
}

Task<Response> add_word_sense(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    std::vector<Issue> issues;
    auto id = svc::parse_path_int(path_text(req, "word_id"), "word_id", issues);
    svc::SenseCreateIn body;
    if (svc::require_body_object(in.body, issues)) {
        body.gloss = read_sense_text(in.body, issues, "gloss", "义项内容不能为空");
        if (const auto* note = svc::body_member(in.body, "note_id"); note && !note->is_null()) {
            auto v = svc::read_body_int(issues, "note_id", *note, kInt128Min, kInt128Max);
            if (v) body.note_id = svc::fit_i64(*v);
        }
        body.context = svc::read_body_opt_str(in.body, issues, "context");
    }
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_json(co_await svc::add_word_sense(s, in.auth.caller(), card_id(id), std::move(body)));
}

Task<Response> delete_word_sense(Process& s, Request& req, const AuthUser& auth) {
    std::vector<Issue> issues;
    auto id = svc::parse_path_int(path_text(req, "word_id"), "word_id", issues);
    auto sense = svc::parse_path_int(path_text(req, "sense_id"), "sense_id", issues);
    if (!issues.empty()) refuse(std::move(issues));
    auto word = card_id(id);
    co_return answer_json(co_await svc::delete_word_sense(s, auth.caller(), word,
                                                    SenseId{svc::fit_i64(*sense).value_or(INT64_MIN)}));
}

Task<Response> set_word_example_source(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    std::vector<Issue> issues;
    auto id = svc::parse_path_int(path_text(req, "word_id"), "word_id", issues);
    std::optional<Int128> occurrence;
    std::vector<Issue> body_issues;
    if (svc::require_body_object(in.body, body_issues)) {
        const auto* v = svc::body_member(in.body, "occurrence_id");
        if (!v) body_issues.push_back(svc::missing_field_issue("occurrence_id", in.body));
        else occurrence = svc::read_body_int(body_issues, "occurrence_id", *v, 1, kInt128Max);
    }
    for (auto& i : body_issues) issues.push_back(std::move(i));
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_json(co_await svc::set_word_example_source(s, in.auth.caller(), card_id(id),
                                                             OccurrenceId{svc::clamp_i64(*occurrence)}));
}

Task<Response> apply_word_split(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    std::vector<Issue> issues;
    auto id = svc::parse_path_int(path_text(req, "word_id"), "word_id", issues);
    svc::SplitApplyIn body;
    if (svc::require_body_object(in.body, issues)) {
        body.core = read_sense_text(in.body, issues, "core", "核心义项不能为空");
        if (const auto* extras = svc::body_member(in.body, "extras")) {
            if (!extras->is_arr())
                issues.push_back(body_field_issue_str("extras", "list_type", "Input should be a valid list", *extras));
            else if (extras->size() > 20)
                issues.push_back(svc::list_too_long_issue("extras", *extras, 20));
            else
                body.extras = svc::read_body_str_items(*extras, issues, "extras");
        }
        body.remark = svc::read_body_opt_str(in.body, issues, "remark");
    }
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_json(co_await svc::apply_word_split(s, in.auth.caller(), card_id(id), std::move(body)));
}

// ---- previews and digests

Task<Response> preview_word_forecast(Process& s, Request& req, const AuthUser& auth) {
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto new_limit = svc::query_int_in_range(query, "new_limit", 20, 1, 100, issues);
    auto language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::preview_word_forecast(s, auth.caller(), static_cast<std::int64_t>(new_limit),
                                                               std::move(language)));
}

// A member that is present goes through the reader, null included.
std::int64_t body_int_or(const PyValue& body, std::vector<Issue>& issues, std::string_view name, std::int64_t fallback,
                         Int128 lo, Int128 hi) {
    const auto* v = svc::body_member(body, name);
    if (!v) return fallback;
    auto r = svc::read_body_int(issues, name, *v, lo, hi);
    return r ? svc::clamp_i64(*r) : fallback;
}

Task<Response> plan_word_recovery(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    std::int64_t minutes = 10, new_limit = 20;
    if (svc::require_body_object(in.body, issues)) {
        minutes = body_int_or(in.body, issues, "minutes", 10, 5, 240);
        new_limit = body_int_or(in.body, issues, "new_limit", 20, 1, 100);
    }
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::plan_word_recovery(s, in.auth.caller(), minutes, new_limit, std::move(language)));
}

Task<Response> preview_word_resume(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    std::optional<std::vector<std::int64_t>> ids;
    if (svc::require_body_object(in.body, issues)) {
        const auto* v = svc::body_member(in.body, "word_ids");
        if (v && !v->is_null()) {
            if (v->is_arr() && v->size() > 200) {
                issues.push_back(svc::list_too_long_issue("word_ids", *v, 200));
            } else if (!v->is_arr()) {
                issues.push_back(body_field_issue_str("word_ids", "list_type", "Input should be a valid list", *v));
            } else {
                ids.emplace();
                for (std::size_t i = 0; i < v->size(); ++i) {
                    auto r = svc::coerce_lax_int(v->at(i));
                    if (auto* fail = std::get_if<svc::LaxIntFailure>(&r))
                        issues.push_back(svc::lax_int_issue("word_ids", i, v->at(i), *fail));
                    else
                        ids->push_back(svc::fit_i64(std::get<Int128>(r)).value_or(INT64_MIN));
                }
            }
        }
    }
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::preview_word_resume(s, in.auth.caller(), std::move(ids), std::move(language)));
}

Task<Response> get_attempt_details(Process& s, Request& req, const AuthUser& auth) {
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    svc::AttemptFilter f;
    f.days = static_cast<std::int64_t>(svc::query_int_in_range(query, "days", 30, 7, 120, issues));
    f.day = svc::check_query_pattern(query, "day", svc::day_pattern(), issues);
    f.dim = svc::check_query_pattern(query, "dim", svc::dim_pattern(), issues);
    f.mode = svc::check_query_pattern(query, "mode", svc::mode_pattern(), issues);
    f.hint = svc::check_query_pattern(query, "hint", svc::hint_pattern(), issues);
    f.language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::compute_attempt_details(s, auth.caller(), std::move(f)));
}

Task<Response> get_reading_week(Process& s, Request& req, const AuthUser& auth) {
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto days = svc::query_int_in_range(query, "days", 7, 1, 31, issues);
    if (!issues.empty()) refuse(std::move(issues));
    co_return answer_py(co_await svc::get_reading_week(s, auth.caller(), static_cast<std::int64_t>(days)));
}

// ---- vocabulary and books


Task<Response> import_words_from_vocab(Process& s, Request& req, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    svc::FromVocabIn body;
    if (svc::require_body_object(in.body, issues)) {
        if (const auto* all = svc::body_member(in.body, "all")) {
            auto r = validate_lax_bool_field("all", *all);
            if (auto* issue = std::get_if<Issue>(&r)) issues.push_back(std::move(*issue));
            else body.all = std::get<bool>(r);
        }
        if (const auto* e = svc::body_member(in.body, "entry_id"); e && !e->is_null()) {
            auto v = svc::read_body_int(issues, "entry_id", *e, kInt128Min, kInt128Max);
            if (v) body.entry_id = *v == 0 ? 0 : svc::fit_i64(*v).value_or(INT64_MAX);
        }
    }
    if (!issues.empty()) refuse(std::move(issues));
    body.language = language.value_or("en");
    co_return answer_json(co_await svc::import_words_from_vocab(s, in.auth.caller(), std::move(body)));
}

Task<Response> list_word_books(Process& s, svc::WordBookCache& books, Request&, const AuthUser& auth) {
    co_return answer_py(co_await svc::list_word_books(s, books, auth.caller()));
}

Task<Response> import_word_book(Process& s, svc::WordBookCache& books, const AuthUser& auth, PyValue json) {
    const UserBody in{auth, std::move(json)};
    std::vector<Issue> issues;
    svc::ImportBookIn body;
    if (!svc::require_body_object(in.body, issues)) refuse(std::move(issues));
    auto key = svc::read_body_str(in.body, issues, "book_key", 0, 32);
    body.count = body_int_or(in.body, issues, "count", 20, 1, 200);
    body.from_index = body_int_or(in.body, issues, "from_index", 0, 0, kInt128Max);
    if (!issues.empty()) refuse(std::move(issues));
    body.book_key = std::move(*key);
    co_return answer_py(co_await svc::import_word_book(s, books, in.auth.caller(), std::move(body)));
}

Task<Response> download_word_book_file(Process& s, svc::WordBookCache& books, Request& req) {
    auto file = co_await svc::build_word_book_file(s, books, path_text(req, "book_key"));
    auto res = Response::json(std::move(file.body));
    res.headers.set("content-disposition",
                    "attachment; filename=\"" + svc::header_safe_file_name(file.key) + ".plkwords.json\"");
    co_return res;
}

// ---- words CSV

Task<Response> export_words_csv(Process& s, Request&, const AuthUser& auth) {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "text/csv; charset=utf-8");
    res.headers.set("content-disposition", "attachment; filename=\"pagelark-words.csv\"");
    res.headers.set("cache-control", "no-store");
    res.body = co_await svc::open_words_csv_export(s, auth.caller());
    co_return res;
}

enum class FileState { None, Bytes, Text };

struct CsvForm {
    FileState state = FileState::None;
    std::string file;
};

// The form is read, and refused, before the session is checked.
CsvForm read_csv_form_first(const Request& req) {
    check_oversize(req);
    FileState state = FileState::None;
    std::string file;
    std::optional<std::string_view> ct = req.header("content-type");
    std::string media;
    std::string_view params;
    if (ct && extractors::is_visible_ascii(*ct)) {
        auto semi = ct->find(';');
        media = utf8::to_lower_ascii(utf8::trim_ascii(ct->substr(0, semi)));
        if (semi != std::string_view::npos) params = ct->substr(semi + 1);
    }
    if (media == "application/x-www-form-urlencoded") {
        auto text = utf8::lossy(req.body);
        for (const auto& [name, value] : query_pairs_in_order(text)) {
            if (name != "file") continue;
            file = value;
            state = FileState::Text;
        }
    } else if (media == "multipart/form-data") {
        bool has_boundary = false;
        std::string_view rest = params;
        while (!rest.empty() && !has_boundary) {
            auto semi = rest.find(';');
            auto piece = rest.substr(0, semi);
            auto name = utf8::trim_ascii(piece.substr(0, piece.find('=')));
            has_boundary = piece.find('=') != std::string_view::npos && utf8::iequals_ascii(name, "boundary");
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
        if (!has_boundary) throw bad_request("Missing boundary in multipart.");
        auto boundary = http::multipart_boundary(*ct);
        if (!boundary) throw bad_request("There was an error parsing the body");
        http::MultipartForm form;
        auto err = http::parse_multipart(req.body, *boundary, form);
        const http::MultipartPart* part = nullptr;
        for (const auto& p : form.parts)
            if (p.name == "file") {
                part = &p;
                break;
            }
        if (!part && err) throw bad_request("There was an error parsing the body");
        if (part) {
            file = std::string(part->data);
            state = part->filename ? FileState::Bytes : FileState::Text;
            if (state == FileState::Text) file = utf8::lossy(file);
        }
    }
    return {state, std::move(file)};
}

Task<Response> import_words_csv(Process& s, Request& req, const AuthUser& auth, CsvForm form) {
    const FileState state = form.state;
    const std::string file = std::move(form.file);
    auto query = parse_query_pairs(req.query);
    std::vector<Issue> issues;
    auto language = svc::check_query_pattern(query, "language", svc::language_pattern(), issues);
    if (state == FileState::None)
        issues.push_back(Issue{"missing", {PyValue("body"), PyValue("file")}, "Field required", PyValue(), {}});
    else if (state == FileState::Text)
        issues.push_back(svc::value_error_issue("file", "Expected UploadFile, received: <class 'str'>", PyValue(file)));
    if (!issues.empty()) refuse(std::move(issues));
    if (file.empty()) throw bad_request("文件为空");
    auto lang = language.value_or("en");
    auto parse = [&] { return svc::parse_words_csv(file, lang); };
    auto csv = co_await s.runtime.blocking(parse);
    if (csv.rows.empty()) throw bad_request("没有解析到有效单词行");
    auto r = co_await svc::import_words_csv_rows(s, auth.caller(), csv, lang);
    co_return answer_py(r);
}

}  // namespace

http::Router wordbook_extras_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The parsed built-in books live as long as these routes.
    auto books = std::make_shared<svc::WordBookCache>();
    // The bodies are read whole and decoded before the sign-in is checked.
    http::RouteOptions big;
    big.body_limit = kBodyLimit;
    big.handler_sees_oversize = true;
    r.post("/api/words/{word_id}/example-source", signed_in_late(state, decoded_json, set_word_example_source), big);
    r.post("/api/words/{word_id}/senses", signed_in_late(state, decoded_json, add_word_sense), big);
    r.del("/api/words/{word_id}/senses/{sense_id}", signed_in(state, delete_word_sense));
    r.post("/api/words/{word_id}/split-apply", signed_in_late(state, decoded_json, apply_word_split), big);
    r.get("/api/words/attempt-details", signed_in(state, get_attempt_details));
    r.get("/api/words/forecast-preview", signed_in(state, preview_word_forecast));
    r.post("/api/words/recovery-plan", signed_in_late(state, decoded_json, plan_word_recovery), big);
    r.get("/api/words/reading-week", signed_in(state, get_reading_week));
    r.post("/api/words/resume-preview", signed_in_late(state, decoded_json, preview_word_resume), big);
    r.post("/api/words/from-vocab", signed_in_late(state, decoded_json, import_words_from_vocab), big);
    r.get("/api/words/books", signed_in(state, [books](Process& s, Request& req, const AuthUser& auth) {
              return list_word_books(s, *books, req, auth);
          }));
    r.get("/api/words/books/{book_key}/file",
          open(state, [books](Process& s, Request& req) { return download_word_book_file(s, *books, req); }));
    r.post("/api/words/import-book",
           signed_in_late(state, decoded_json,
                          [books](Process& s, Request&, const AuthUser& auth, PyValue json) {
                              return import_word_book(s, *books, auth, std::move(json));
                          }),
           big);
    r.post("/api/words/import-csv", signed_in_late(state, read_csv_form_first, import_words_csv), big);
    r.get("/api/words/export-csv", signed_in(state, export_words_csv));
    return r;
}

}  // namespace pagelark::routers
