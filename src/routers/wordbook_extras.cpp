/*
 * Binds the further /api/words routes to the word-book services. JSON posts go through
 * post_json_first, which pairs the late sign-in with the early reading of the body. The CSV import
 * does the same for a form: read_csv_form_first leaves a CsvForm on the request, and csv_file
 * picks it up once the sign-in has passed. The built-in books are served from one cache shared by
 * the list, the file and the import.
 */
#include "routers/wordbook_extras.hpp"

#include "core/issue_ctx.hpp"
#include "core/py_fields.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/form_body.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/wordbook/word_books.hpp"
#include "services/wordbook/word_csv.hpp"
#include "services/wordbook/word_edits.hpp"
#include "services/wordbook/word_plans.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::wordbook;

// ---- the book file and the words CSV

Response word_book_file_answer(svc::WordBookFile file) {
    // Only the body is moved out; file.key is still whole for the header below.
    auto res = Response::json(std::move(file.body));
    // The key ends up inside a quoted header value, where a quote or line break would spoil the
    // header, so it is cleaned first. A key that comes through as basic gives basic.plkwords.json.
    res.headers.set("content-disposition",
                    "attachment; filename=\"" + svc::header_safe_file_name(file.key) + ".plkwords.json\"");
    return res;
}

Response words_csv_answer(std::shared_ptr<http::BodyStream> body) {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "text/csv; charset=utf-8");
    res.headers.set("content-disposition", "attachment; filename=\"pagelark-words.csv\"");
    res.headers.set("cache-control", "no-store");
    // The body is a stream, so the status and headers are settled before its rows go out; a
    // failure halfway can no longer change the 200.
    res.body = std::move(body);
    return res;
}

// The import's form: its "file" field must be a file part.
enum class FileState { None, Bytes, Text };

// The default state means the field was absent; `file` has a meaning only in the other two.
struct CsvForm {
    FileState state = FileState::None;
    std::string file;
};

// The form is read, and refused, before the session is checked, and kept on
// the request for csv_file.
void read_csv_form_first(Request& req) {
    // The size is checked before the form is parsed, so an oversize body is refused without that
    // work.
    refuse_oversize_body(req);
    CsvForm form;
    if (auto file = read_form_body(req).field("file")) {
        // The kind of part decides, not its content: an empty file part still counts as Bytes and
        // passes.
        form.state = file->is_file ? FileState::Bytes : FileState::Text;
        form.file = std::move(file->value);
    }
    // Stored even when the field is absent. Refusing that is left to csv_file, so it comes after
    // the sign-in.
    req.set_extension(std::move(form));
}

// The form's "file": a file part (its bytes), or the issue of none or of a text.
struct CsvFileInput {
    PyRules rules{};
    std::string collect(const Request& req, std::vector<Issue>& issues) const {
        const CsvForm* form = req.extension<CsvForm>();
        // A null form means read_csv_form_first did not run for this request; it is reported as a
        // missing field, not dereferenced.
        if (!form || form->state == FileState::None) {
            // Problems are added to the list, not thrown, so they can stand beside those of other
            // inputs. The empty string returned is only a filler.
            issues.push_back(Issue{"missing", {PyValue("body"), PyValue("file")}, "Field required", PyValue(), {}});
            return {};
        }
        if (form->state == FileState::Text) {
            // The text that was sent goes back in the issue as its input.
            issues.push_back(Issue{"value_error", {PyValue("body"), PyValue("file")},
                                   "Value error, Expected UploadFile, received: <class 'str'>", PyValue(form->file),
                                   to_py(issue_ctx::RaisedError{})});
            return {};
        }
        // A copy, since the request is const here and keeps its form.
        return form->file;
    }
};
inline constexpr CsvFileInput csv_file{};


}  // namespace

http::Router wordbook_extras_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The parsed built-in books live as long as these routes.
    auto books = shared(std::make_shared<svc::WordBookCache>());
    // The bodies are read whole and decoded before the sign-in is checked.
    const http::RouteOptions first = py_json_first_options();
    // Captures r and state by reference, which holds because it is called only within this
    // function; the handler itself is moved into the route.
    const auto post_json_first = [&](std::string_view path, auto handler) {
        r.post(path, signed_in_late(state, py_json_first, std::move(handler)), first);
    };
    // One input for all routes under a card, so each reads word_id alike.
    const auto word = py_path_id<WordId>("word_id");
    post_json_first("/api/words/{word_id}/example-source",
                    calls(svc::set_word_example_source, user_id, word, py_body<svc::ExampleSourceIn>, answer_json));
    post_json_first("/api/words/{word_id}/senses",
                    calls(svc::add_word_sense, user_id, word, py_body<svc::SenseCreateIn>, answer_json));
    r.del("/api/words/{word_id}/senses/{sense_id}",
          signed_in(state, calls(svc::delete_word_sense, user_id, word, py_path_id<SenseId>("sense_id"), answer_json)));
    post_json_first("/api/words/{word_id}/split-apply",
                    calls(svc::apply_word_split, user_id, word, py_body<svc::SplitApplyIn>, answer_json));
    r.get("/api/words/attempt-details",
          signed_in(state, calls(svc::compute_attempt_details, user_id, py_query<svc::AttemptFilter>, answer_py)));
    r.get("/api/words/forecast-preview",
          signed_in(state, calls(svc::preview_word_forecast, user_id, py_query<svc::ForecastQuery>, answer_py)));
    post_json_first("/api/words/recovery-plan", calls(svc::plan_word_recovery, user_id, py_query<svc::LanguageQuery>,
                                                      py_body<svc::RecoveryIn>, answer_py));
    r.get("/api/words/reading-week",
          signed_in(state, calls(svc::get_reading_week, user_id, py_query<svc::WeekQuery>, answer_py)));
    post_json_first("/api/words/resume-preview", calls(svc::preview_word_resume, user_id, py_query<svc::LanguageQuery>,
                                                       py_body<svc::ResumeIn>, answer_py));
    post_json_first("/api/words/from-vocab", calls(svc::import_words_from_vocab, user_id, py_query<svc::LanguageQuery>,
                                                   py_body<svc::FromVocabIn>, answer_json));
    r.get("/api/words/books", signed_in(state, calls(svc::list_word_books, books, user_id, answer_py)));
    // Open to callers without a sign-in, so no user_id is among the inputs and the file depends on
    // the key alone.
    r.get("/api/words/books/{book_key}/file",
          open(state, calls(svc::build_word_book_file, books, path_str("book_key"), word_book_file_answer)));
    post_json_first("/api/words/import-book",
                    calls(svc::import_word_book, books, user_id, py_body<svc::ImportBookIn>, answer_py));
    // Cannot use post_json_first, whose reader expects JSON. The form reader takes that place,
    // with the same route options.
    r.post("/api/words/import-csv",
           signed_in_late(state, read_csv_form_first,
                          calls(svc::import_words_csv, user_id, py_query<svc::LanguageQuery>, csv_file, answer_py)),
           first);
    r.get("/api/words/export-csv", signed_in(state, calls(svc::open_words_csv_export, user_id,
                                                              words_csv_answer)));
    return r;
}

}  // namespace pagelark::routers
