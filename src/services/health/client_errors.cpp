/*
 * Takes error reports from the front end, checks them and stores them in client_errors.
 * ClientErrorBody::read does the size check and the parsing without throwing; accept_client_error
 * then turns the outcome into a refusal or an insert job. The parser is a SAX handler driven by
 * the kFields table, which also supplies the length limits. The insert is handed to detached_work
 * and logs its own failures.
 */
#include "services/health/client_errors.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <set>

#include "core/decimal.hpp"
#include "core/detached_work.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/health/health_settings.hpp"

namespace pagelark::services {

namespace {

constexpr std::uint64_t kReportLimit = 60;
constexpr std::uint64_t kReportWindowSecs = 600;
constexpr std::string_view kBadReport = "无效的错误上报格式";
constexpr std::string_view kFieldTooLong = "上报字段超过长度上限";

constexpr std::array<std::string_view, 4> kAllowedKinds = {"error", "boundary", "rejection", "blank-screen"};

struct FieldSpec {
    std::string_view key;
    std::size_t max_chars;
    // Pointer to the struct member the value goes to, which lets the parser and the length check
    // loop over one table.
    std::string ClientErrorIn::*member;
};

// The order matters: accept_client_error takes its clip limits from positions 1 to 7.
constexpr std::array<FieldSpec, 8> kFields = {{
    {"kind", 24, &ClientErrorIn::kind},
    {"version", 32, &ClientErrorIn::version},
    {"platform", 16, &ClientErrorIn::platform},
    {"message", 500, &ClientErrorIn::message},
    {"stack", 6000, &ClientErrorIn::stack},
    {"page", 200, &ClientErrorIn::page},
    {"trail", 1000, &ClientErrorIn::trail},
    {"ua", 200, &ClientErrorIn::ua},
}};

// SAX handler for the report: one top-level object whose known members
// must be strings.
class ReportHandler {
public:
    using string_view = boost::json::string_view;
    using error_code = boost::json::error_code;
    // Converts to the largest size_t, so the handler sets no size limits of its own.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    ClientErrorIn out;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code& ec) { return open(ec, false); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code& ec) { return open(ec, true); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    // The parser may deliver one string in several pieces. They gather in part_ until on_string
    // brings the last one; pieces of ignored or nested values are dropped.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1 && field_) part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        if (depth_ == 0) return fail(ec);
        if (depth_ == 1 && field_) {
            part_.append(s.data(), s.size());
            out.*(field_->member) = std::move(part_);
            part_.clear();
        }
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) part_.append(s.data(), s.size());
        return true;
    }
    // Selects the field the next value belongs to, or none for an unknown key. Keys inside nested
    // values are passed over, so only top-level names are matched.
    bool on_key(string_view s, std::size_t, error_code& ec) {
        if (depth_ != 1) return true;
        part_.append(s.data(), s.size());
        std::string key = std::move(part_);
        part_.clear();
        field_ = nullptr;
        for (const auto& f : kFields) {
            if (f.key == key) field_ = &f;
        }
        // A repeated top-level key refuses the whole report, even when the key is unknown and its
        // value would be ignored.
        if (!seen_.insert(std::move(key)).second) return fail(ec);
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, string_view, error_code& ec) { return scalar(ec); }
    bool on_double(double, string_view, error_code& ec) { return scalar(ec); }
    bool on_bool(bool, error_code& ec) { return scalar(ec); }
    bool on_null(error_code& ec) { return scalar(ec); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    static bool fail(error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }
    // The outermost value must be an object, and a known member can't hold an object or array.
    // Both checks use the depth before it is raised, so members of the report are at depth 1.
    bool open(error_code& ec, bool object) {
        if (depth_ == 0 && !object) return fail(ec);
        if (depth_ == 1 && field_) return fail(ec);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) field_ = nullptr;
        return true;
    }
    // A number, boolean or null: only as (part of) an ignored member.
    bool scalar(error_code& ec) {
        // Refuses {"message": 5} but lets {"other": 5} and {"other": [5]} pass.
        if (depth_ == 0 || (depth_ == 1 && field_)) return fail(ec);
        return true;
    }

    std::size_t depth_ = 0;
    const FieldSpec* field_ = nullptr;  // the known member whose value comes next
    std::string part_;
    std::set<std::string, std::less<>> seen_;
};

AppError payload_too_large() {
    // The argument is JSON text, so the inner quotes are needed to make the answer a JSON string.
    return AppError::from_json_text(ErrorKind::PayloadTooLarge, "\"payload too large\"");
}

}  // namespace

std::string default_error_kind() { return "error"; }

std::optional<ClientErrorIn> parse_client_error_report(std::string_view body) {
    boost::json::parse_options opt;
    // Bounds the nesting of ignored members, which the handler otherwise accepts at any depth.
    opt.max_depth = 128;
    boost::json::basic_parser<ReportHandler> parser(opt);
    boost::json::error_code ec;
    // The false says that no more input follows, so a report cut off halfway is an error and not a
    // pause.
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    // Only JSON whitespace may follow the object; a second value after it makes the report
    // invalid.
    for (char c : body.substr(used)) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    }
    return std::move(parser.handler().out);
}

// Measures with utf8::char_count rather than in bytes, so text in multi-byte characters isn't
// refused early.
bool client_error_fields_within_limits(const ClientErrorIn& in) {
    for (const auto& f : kFields) {
        if (utf8::char_count(in.*(f.member)) > f.max_chars) return false;
    }
    return true;
}

std::optional<std::string> clip_report_field(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and aren't counted, so the cut always
        // falls in front of a character's first byte. With a limit of 2, "a中b" ends at byte 4 and
        // keeps "a中".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == max_chars) {
                end = i;
                break;
            }
            ++count;
        }
    }
    // Empty text becomes none, so the column receives NULL instead of an empty string.
    if (end == 0) return std::nullopt;
    return std::string(text.substr(0, end));
}


ClientErrorBody ClientErrorBody::read(const http::Headers& headers, std::string_view body) {
    ClientErrorBody out;
    // A declared length above the limit is enough to refuse, whatever arrived. A header that
    // doesn't parse as a number is ignored, and the actual size is checked in either case.
    if (auto cl = headers.get("content-length")) {
        if (auto n = parse_decimal_u64(*cl); n && *n > kClientErrorBodyLimit) out.too_large = true;
    }
    if (body.size() > kClientErrorBodyLimit) out.too_large = true;
    // An oversized body is never parsed and leaves report empty, just like a malformed one. That
    // is why accept_client_error must look at too_large first.
    if (!out.too_large) out.report = parse_client_error_report(body);
    return out;
}

Task<void> accept_client_error(Process& state, std::string ip, ClientErrorBody body) {
    if (body.too_large) throw payload_too_large();
    // Counted before the report is refused: a front end looping on bad reports is limited too.
    check_rate_limit(*state.rate_limiter, address_limit_key("client-errors", ip), kReportLimit, kReportWindowSecs);
    auto& report = body.report;
    if (!report) throw unprocessable(kBadReport);
    if (!client_error_fields_within_limits(*report)) throw unprocessable(kFieldTooLong);
    // With storing switched off, valid reports are accepted and dropped, while bad ones have
    // already been refused above.
    if (!state.config.health->client_errors_enabled) co_return;

    bool allowed = false;
    for (auto k : kAllowedKinds) allowed = allowed || report->kind == k;
    // A kind outside the list doesn't refuse the report; it is stored under the default kind.
    ClientErrorInsert job{state.pool, allowed ? report->kind : default_error_kind(), {}, {}, {}, {}, {}, {}, {}};
    job.version = clip_report_field(report->version, kFields[1].max_chars);
    job.platform = clip_report_field(report->platform, kFields[2].max_chars);
    job.message = clip_report_field(report->message, kFields[3].max_chars);
    job.stack = clip_report_field(report->stack, kFields[4].max_chars);
    job.page = clip_report_field(report->page, kFields[5].max_chars);
    job.trail = clip_report_field(report->trail, kFields[6].max_chars);
    job.user_agent = clip_report_field(report->ua, kFields[7].max_chars);
    co_await spawn_client_error_insert(state, std::move(job));
}

// Takes the job by value so that its strings live in the coroutine frame until the statement has
// run.
Task<void> insert_client_error(ClientErrorInsert job) {
    try {
        co_await job.pool.execute(
            "INSERT INTO client_errors (kind, version, platform, message, stack, page, trail, user_agent, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            job.kind, job.version, job.platform, job.message, job.stack, job.page, job.trail, job.user_agent);
    } catch (const std::exception& e) {
        // The failure stops here with a warning: losing one report is tolerated and nothing is
        // thrown on to whoever runs the task.
        log::get("pagelark_backend::routers::client_errors").warn("client_errors insert failed (ignored): {}",
                                                                   e.what());
    }
}

Task<void> spawn_client_error_insert(Process& state, ClientErrorInsert job) {
    co_await state.detached_work.start(SharedBound{"client error inserts"}, insert_client_error(std::move(job)));
}

}  // namespace pagelark::services
