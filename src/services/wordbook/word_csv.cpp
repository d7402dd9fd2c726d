/*
 * Turns word cards into CSV text and back, and moves that text between the database and the HTTP
 * layer. Export pages through one read snapshot and appends rows with the same field writer that
 * produced the header. Import runs in two stages: parse_words_csv tokenizes the bytes and hands
 * finished records to CsvBuilder, which yields rows and optional scheduling extras under equal
 * indexes; import_words_csv_rows then inserts the words the user lacks in one transaction. Parsing
 * ends before that transaction begins, so a broken file fails before its rows touch the database.
 */
#include "services/wordbook/word_csv.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "core/py_format.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::wordbook {

// Quotes a field only when it holds a comma, a quote or a line break character, and doubles the
// inner quotes: a"b is written as "a""b".
void write_csv_field(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

namespace {
// The order matters twice: write_words_csv_row emits its values in this sequence without naming
// them, and the reader takes columns 1 to 4 by position, while source and the scheduling columns
// are found by header name.
constexpr std::string_view kColumns[] = {"word",   "phonetic", "definition",  "example", "example_translation", "source",
                                         "easiness", "interval", "repetitions", "due",     "lapses"};
}

std::string words_csv_header() {
    std::string out;
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (i) out += ',';
        write_csv_field(out, kColumns[i]);
    }
    out += "\r\n";
    return out;
}

// Emits one value per entry of kColumns, in that order, so a new column needs a call at the
// matching place here. The last call passes true to end the line with CRLF instead of a comma.
// Absent texts become empty fields and absent counts become 0.
void write_words_csv_row(std::string& out, const WordExportRow& r, std::string_view today) {
    auto field = [&](std::string_view v, bool last = false) {
        write_csv_field(out, v);
        out += last ? "\r\n" : ",";
    };
    field(r.word);
    field(r.phonetic.value_or(""));
    field(r.definition.value_or(""));
    field(r.example.value_or(""));
    field(r.example_translation.value_or(""));
    field(r.source);
    // The stored easiness is a float, and widening it exposes binary noise that rounding to 3
    // places removes: 2.36f widens to about 2.3599999 and comes out as 2.36. Without a value 2.5
    // is written, the default the import uses too.
    double e = r.easiness ? static_cast<double>(*r.easiness) : 2.5;
    field(format_float_py_repr(round_float_py(e, 3)));
    field(std::to_string(r.interval.value_or(0)));
    field(std::to_string(r.repetitions.value_or(0)));
    // A card without a due date is exported as due on the given day.
    field(r.due ? std::string_view(*r.due) : today);
    field(std::to_string(r.lapses.value_or(0)), true);
}

std::string write_words_csv(const std::vector<WordExportRow>& rows, std::string_view today) {
    std::string out = words_csv_header();
    for (const auto& r : rows) write_words_csv_row(out, r, today);
    return out;
}

// Lets the C library do the decimal rounding by printing x at n places and reading the text back;
// scaling by a power of ten would add a rounding error of its own. The sign is set aside and
// restored at the end, so -0.0001 at 3 places gives -0.0.
double round_float_py(double x, int n) {
    // From 2^52 upwards a double has no fractional part, so decimal places have nothing to round.
    // The bounds also keep the printed text to 16 integer digits and 22 decimals, well inside buf.
    if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0 || n > 22) return x;
    // glibc prints the exact binary value and breaks exact ties to even.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", n < 0 ? 0 : n, std::fabs(x));
    double r = std::strtod(buf, nullptr);
    // Negative n rounds to tens, hundreds and so on: with n = -2 and x = 250, p is 100, the
    // quotient 2.5 goes to the even 2 under the default rounding mode, and the result is 200.
    if (n < 0) {
        double p = std::pow(10.0, -n);
        r = std::nearbyint(std::fabs(x) / p) * p;
    }
    return std::copysign(r, x);
}

// Checks the grammar by hand before calling strtod, which alone would accept hexadecimal and stop
// quietly at trailing junk. Blanks are not trimmed here; read_extras passes fields that are
// trimmed already.
std::optional<double> parse_float_py(std::string_view text) {
    auto lower = utf8::to_lower_ascii(text);
    std::string_view s = lower;
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string clean;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // An underscore is accepted only between two digits: 1_000 is read as 1000, while _1,
            // 1_ and 1__0 are refused.
            if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
            continue;
        }
        clean += s[i];
    }
    std::size_t i = 0;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < clean.size() && digit(clean[i])) ++i, ++digits;
    if (i < clean.size() && clean[i] == '.') {
        ++i;
        while (i < clean.size() && digit(clean[i])) ++i, ++digits;
    }
    // Digits before and after the point are counted together, so .5 and 5. pass while a lone point
    // or sign does not.
    if (digits == 0) return std::nullopt;
    if (i < clean.size() && clean[i] == 'e') {
        ++i;
        if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < clean.size() && digit(clean[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != clean.size()) return std::nullopt;
    // clean is a complete decimal number by now. A magnitude too large for a double, such as
    // 1e999, comes back as infinity, so callers have to handle that as well as a typed inf.
    return std::strtod(clean.c_str(), nullptr);
}

// Reads through bounds-checked lambdas, so a position past the end simply fails to match. The
// whole text must be used up: 2024-1-5 is a date, 2024-1-5x is none.
std::optional<std::chrono::year_month_day> parse_ymd_date(std::string_view s) {
    auto d = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    auto at = [&](std::size_t i, char c) { return i < s.size() && s[i] == c; };
    auto in = [&](std::size_t i, char lo, char hi) { return i < s.size() && s[i] >= lo && s[i] <= hi; };
    if (s.size() < 6 || !d(0) || !d(1) || !d(2) || !d(3) || !at(4, '-')) return std::nullopt;
    int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    int month = 0;
    std::size_t p = 5, after = 0;
    struct Cand {
        int month;
        std::size_t len;
    };
    // Two-digit readings are listed before the one-digit one, and the first that is followed by
    // '-' wins. For 2024-12-05 the candidates are 12 and 1, and 12 is taken. For month 13 the sole
    // candidate is 1, which is followed by 3, so the text is refused.
    std::vector<Cand> cands;
    if (at(p, '1') && in(p + 1, '0', '2')) cands.push_back({10 + (s[p + 1] - '0'), 2});
    if (at(p, '0') && in(p + 1, '1', '9')) cands.push_back({s[p + 1] - '0', 2});
    if (in(p, '1', '9')) cands.push_back({s[p] - '0', 1});
    for (const auto& c : cands) {
        if (at(p + c.len, '-')) {
            month = c.month;
            after = p + c.len + 1;
            break;
        }
    }
    if (!month) return std::nullopt;
    p = after;
    int day = 0;
    std::size_t len = 0;
    // The first matching form is final. A day of 35 is read as 3 with a digit left over, which the
    // length check below refuses.
    if (at(p, '3') && in(p + 1, '0', '1')) day = 30 + (s[p + 1] - '0'), len = 2;
    else if (in(p, '1', '2') && d(p + 1)) day = (s[p] - '0') * 10 + (s[p + 1] - '0'), len = 2;
    else if (at(p, '0') && in(p + 1, '1', '9')) day = s[p + 1] - '0', len = 2;
    else if (in(p, '1', '9')) day = s[p] - '0', len = 1;
    else if (at(p, ' ') && in(p + 1, '1', '9')) day = s[p + 1] - '0', len = 2;
    else return std::nullopt;
    if (p + len != s.size() || year < 1) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // The digit patterns cannot know how long a month is: 2023-02-29 gets this far and is refused
    // here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// ---- the reader

namespace {

// Counts accepted word rows; headers and blank lines do not use it up.
constexpr std::size_t kMaxCsvRows = 500;

// Where the tokenizer stands between two characters. In QuoteInQuoted a quote was seen inside a
// quoted field, and the next character decides whether it was an escape or the end. AfterLineBreak
// tolerates nothing but further breaks or NULs until the line ends.
enum class Tok { RecordStart, FieldStart, InField, InQuoted, QuoteInQuoted, AfterLineBreak };

// Positions of the recognised optional columns. The pointer from find() points into the list and
// goes stale once another header replaces it.
struct CsvHeader {
    std::vector<std::pair<std::string, std::size_t>> columns;
    const std::size_t* find(std::string_view name) const {
        for (const auto& [k, v] : columns)
            if (k == name) return &v;
        return nullptr;
    }
};

std::string first_chars(std::string_view text, std::size_t n) { return std::string(utf8::take_chars(text, n)); }

// Collects records into rows and extras. A bad record is remembered in error_ rather than thrown,
// so tokenizing goes on and a syntax error further down is reported in its place; otherwise
// finish() throws the stored message.
class CsvBuilder {
public:
    explicit CsvBuilder(std::string_view language) : language_(language) {}

    // Once this is true record() ignores its input, so later records can neither add rows nor
    // overwrite the first error.
    bool full() const { return out_.rows.size() >= kMaxCsvRows || error_.has_value(); }

    // Drops blank records, absorbs headers, and otherwise adds one row with its extras. The views
    // in f point into fields, which must stay unchanged until this returns.
    void record(std::vector<std::string>& fields) {
        if (full()) return;
        std::vector<std::string_view> f;
        f.reserve(fields.size());
        for (const auto& x : fields) f.push_back(utf8::trim(x, true));
        while (!f.empty() && f.back().empty()) f.pop_back();
        // Trailing empty fields are gone by now, so an empty line or one of bare commas leaves
        // nothing and is skipped.
        if (f.empty()) return;
        // A first field of "word", in whatever case, marks a header wherever it stands in the
        // file, and it replaces the previous header for the records after it. The texts in columns
        // 1 to 4 keep fixed places, so their names are not remembered. A name given twice points
        // to its last position.
        if (unicode_lower(f[0]) == "word") {
            CsvHeader h;
            for (std::size_t i = 0; i < f.size(); ++i) {
                auto name = unicode_lower(f[i]);
                if (name != "source" && name != "easiness" && name != "interval" && name != "repetitions" &&
                    name != "due" && name != "lapses")
                    continue;
                bool found = false;
                for (auto& [k, v] : h.columns)
                    if (k == name) v = i, found = true;
                if (!found) h.columns.emplace_back(name, i);
            }
            header_ = std::move(h);
            return;
        }
        WordsCsvRow row;
        // The word is cut to 64 characters, whereas the texts below are refused when too long. An
        // empty word is let through here and counted as skipped by the import.
        row.word = first_chars(f[0], 64);
        row.language = language_;
        auto opt = [&](std::size_t i) -> std::optional<std::string> {
            if (i >= f.size() || f[i].empty()) return std::nullopt;
            return std::string(f[i]);
        };
        row.phonetic = opt(1);
        row.definition = opt(2);
        row.example = opt(3);
        row.example_translation = opt(4);
        struct Limit {
            const std::optional<std::string>* v;
            std::string_view name;
            std::size_t max;
        } limits[] = {{&row.phonetic, "phonetic", 128},
                      {&row.definition, "definition", 2000},
                      {&row.example, "example", 500},
                      {&row.example_translation, "example_translation", 500}};
        // Lengths are counted in characters, not bytes. The row number in the message is the count
        // of accepted rows plus one, so headers and blank lines are not part of it.
        for (const auto& l : limits) {
            if (*l.v && utf8::char_count(**l.v) > l.max) {
                error_ = fmt::format("CSV 第 {} 行的 {} 超出长度上限 {}（WordCreate 校验失败）", out_.rows.size() + 1,
                                     l.name, l.max);
                return;
            }
        }
        std::optional<WordsCsvExtras> extras;
        // Without a header the optional columns have no known place, so extras stay empty and the
        // import falls back to its defaults.
        if (!header_.columns.empty()) {
            extras = read_extras(f);
            if (error_) return;
        }
        // Both lists must grow together: the import reads extras[i] as belonging to rows[i].
        out_.rows.push_back(std::move(row));
        out_.extras.push_back(std::move(extras));
    }

    WordsCsv finish() {
        if (error_) throw internal_error(*error_);
        return std::move(out_);
    }

private:
    // Three outcomes: an empty view when the header lacks the column, the field when it is
    // present, and nullopt with error_ set when the record ends before the column's position.
    std::optional<std::string_view> column(const std::vector<std::string_view>& f, std::string_view name) {
        const auto* pos = header_.find(name);
        if (!pos) return std::string_view{};
        if (*pos < f.size()) return f[*pos];
        error_ = "list index out of range";
        return std::nullopt;
    }

    // Returns nullopt both after an error and when no column gave a value; record() tells the two
    // apart by looking at error_.
    std::optional<WordsCsvExtras> read_extras(const std::vector<std::string_view>& f) {
        WordsCsvExtras x;
        bool any = false;
        auto source = column(f, "source");
        if (!source) return std::nullopt;
        if (!source->empty()) x.source = first_chars(*source, 16), any = true;
        bool failed = false;
        if (header_.find("easiness")) {
            auto v = column(f, "easiness");
            if (!v) return std::nullopt;
            if (!v->empty()) {
                if (auto num = parse_float_py(*v)) {
                    // NaN is singled out because comparisons with it are false, which makes min
                    // and max unreliable. Infinities need no such case: they clamp to 2.8 or 1.3.
                    double e = std::isnan(*num) ? 2.8 : std::max(std::min(*num, 2.8), 1.3);
                    x.easiness = e, any = true;
                } else {
                    failed = true;
                }
            }
        }
        std::pair<std::string_view, std::optional<std::int64_t>*> ints[] = {
            {"interval", &x.interval}, {"repetitions", &x.repetitions}, {"lapses", &x.lapses}};
        // After one unreadable number the numeric columns still to come are skipped, while values
        // read before it, source and due are kept. With interval 3 and repetitions x, interval
        // stays 3 and lapses is left unset.
        for (auto& [name, slot] : ints) {
            if (!header_.find(name) || failed) continue;
            auto v = column(f, name);
            if (!v) return std::nullopt;
            if (v->empty()) continue;
            auto num = parse_float_py(*v);
            if (!num || std::isnan(*num)) {
                failed = true;
                continue;
            }
            if (std::isinf(*num)) {
                error_ = "cannot convert float infinity to integer";
                return std::nullopt;
            }
            double t = std::trunc(*num);
            // Fractions are cut and negatives become 0: 2.9 gives 2, -4 gives 0. The upper limit
            // is 2^63 as a double and must be tested before the cast, which is undefined for
            // values outside the integer's range.
            std::int64_t iv = t <= 0 ? 0 : t >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(t);
            *slot = iv, any = true;
        }
        // An unreadable due date is no error; the field stays unset and the import uses the
        // current day.
        if (header_.find("due")) {
            auto v = column(f, "due");
            if (!v) return std::nullopt;
            // Stored as "%Y-%m-%d": every comparison of due is a text comparison.
            if (auto ymd = parse_ymd_date(*v)) x.due = format_date(*ymd), any = true;
        }
        if (!any) return std::nullopt;
        return x;
    }

    std::string language_;
    WordsCsv out_;
    CsvHeader header_;
    std::optional<std::string> error_;
};

}  // namespace

// Works on bytes, since the characters it tests are ASCII and cannot occur inside a multi-byte
// UTF-8 sequence. The BOM is stripped because it would otherwise stick to the first field and hide
// the header written by the export.
WordsCsv parse_words_csv(std::string_view bytes, std::string_view language) {
    std::string text = utf8::is_valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
    std::string_view t = text;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);

    CsvBuilder builder(language);
    Tok st = Tok::RecordStart;
    std::vector<std::string> record;
    std::string field;
    // Past the 500th word row the fields are no longer kept; the rest is
    // still tokenized so that a broken file fails as a whole.
    auto save = [&] {
        if (!builder.full()) record.push_back(std::move(field));
        field.clear();
    };
    auto emit = [&] {
        builder.record(record);
        record.clear();
    };
    auto add = [&](char c) {
        if (!builder.full()) field += c;
    };
    constexpr std::string_view kNewLine =
        "new-line character seen in unquoted field - do you need to open the file in universal-newline mode?";

    // Text is fed line by line with its '\n', because the end of a line has transitions of its
    // own: an open quoted field runs on into the next line, while AfterLineBreak returns to
    // RecordStart. That makes \r\n a single break, and a lone \r with more text behind it an
    // error.
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t nl = t.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
        for (std::size_t i = pos; i < end; ++i) {
            char c = t[i];
            enum { Quote, Comma, Break, Nul, Other } k = c == '"'                ? Quote
                                                         : c == ','              ? Comma
                                                         : c == '\r' || c == '\n' ? Break
                                                         : c == '\0'             ? Nul
                                                                                 : Other;
            switch (st) {
                case Tok::RecordStart:
                    if (k == Quote) st = Tok::InQuoted;
                    else if (k == Comma) save(), st = Tok::FieldStart;
                    else if (k == Break) emit(), st = Tok::AfterLineBreak;
                    else if (k == Other) add(c), st = Tok::InField;
                    break;
                case Tok::FieldStart:
                    if (k == Quote) st = Tok::InQuoted;
                    else if (k == Comma) save();
                    else if (k == Break) save(), emit(), st = Tok::AfterLineBreak;
                    else if (k == Nul) save(), emit(), st = Tok::RecordStart;
                    else add(c), st = Tok::InField;
                    break;
                // A quote in the middle of an unquoted field is plain text. A NUL ends the record
                // as a break would, but a new record may follow on the same line.
                case Tok::InField:
                    if (k == Comma) save(), st = Tok::FieldStart;
                    else if (k == Break) save(), emit(), st = Tok::AfterLineBreak;
                    else if (k == Nul) save(), emit(), st = Tok::RecordStart;
                    else add(c);
                    break;
                case Tok::InQuoted:
                    if (k == Quote) st = Tok::QuoteInQuoted;
                    else add(c);
                    break;
                // In "a""b" the second quote leads here, and the third adds one quote and goes
                // back, giving a"b. Text right after a closing quote is appended, so "ab"c gives
                // abc.
                case Tok::QuoteInQuoted:
                    if (k == Quote) add('"'), st = Tok::InQuoted;
                    else if (k == Comma) save(), st = Tok::FieldStart;
                    else if (k == Break) save(), emit(), st = Tok::AfterLineBreak;
                    else if (k == Nul) save(), emit(), st = Tok::RecordStart;
                    else add(c), st = Tok::InField;
                    break;
                case Tok::AfterLineBreak:
                    if (k == Quote || k == Comma || k == Other) throw internal_error(kNewLine);
                    break;
            }
        }
        // End of line.
        switch (st) {
            case Tok::RecordStart:
            case Tok::InQuoted: break;
            // These states are left at a line's end only when the last line has no '\n'; a
            // trailing comma there still yields an empty final field.
            case Tok::FieldStart:
            case Tok::InField:
            case Tok::QuoteInQuoted: save(), emit(), st = Tok::RecordStart; break;
            case Tok::AfterLineBreak: st = Tok::RecordStart; break;
        }
        pos = end;
    }
    // A quote still open at the end of the text is no error: what was collected, line breaks
    // included, becomes the last field.
    if (st == Tok::InQuoted) save(), emit();
    return builder.finish();
}

// ---- export

namespace {

// Produces one page per next() call, so memory use follows the page size and not the number of
// cards. The read transaction stays open between calls.
class CsvExportStream final : public http::BodyStream {
public:
    CsvExportStream(std::shared_ptr<Process> state, db::Transaction tx, CallerId caller, std::string today)
        : state_(std::move(state)), tx_(std::move(tx)), caller_(caller), today_(std::move(today)) {}

    Task<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        std::string out;
        // The BOM and header travel with the first page, so a user without words still gets a
        // header line.
        if (!started_) {
            started_ = true;
            out = "\xEF\xBB\xBF" + words_csv_header();
        }
        // id breaks ties between equal created_at values; without it rows could change places
        // between queries, and OFFSET would repeat or miss some.
        auto rows = co_await tx_.fetch_all<WordExportRow>(
            "SELECT word, phonetic, definition, example, example_translation, source, easiness, `interval`, "
            "repetitions, due, lapses FROM words WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
            caller_, kPage, offset_);
        offset_ += static_cast<std::int64_t>(rows.size());
        for (const auto& r : rows) write_words_csv_row(out, r, today_);
        // A page shorter than kPage is the last. With exactly 2000 words a third query returns
        // nothing, out stays empty and the stream ends with nullopt.
        if (static_cast<std::int64_t>(rows.size()) < kPage) {
            done_ = true;
            co_await tx_.commit();
        }
        if (out.empty()) co_return std::nullopt;
        co_return out;
    }

private:
    static constexpr std::int64_t kPage = 1000;
    // The pool the snapshot's connection returns to outlives the stream.
    std::shared_ptr<Process> state_;
    // Declared after state_ and therefore destroyed before it, while the pool still exists.
    db::Transaction tx_;
    CallerId caller_;
    // Fixed when the stream opens, so an export running past midnight writes one date throughout.
    std::string today_;
    std::int64_t offset_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace

Task<std::shared_ptr<http::BodyStream>> open_words_csv_export(std::shared_ptr<Process> state, CallerId caller) {
    auto today = today_cst_string(state->clock);
    // One snapshot for all pages: a card added meanwhile neither shifts nor
    // repeats rows.
    auto tx = co_await state->pool.begin_read_snapshot();
    // state is moved last, after its clock and pool have been used.
    co_return std::make_shared<CsvExportStream>(std::move(state), std::move(tx), caller, std::move(today));
}

// ---- import

Task<CsvImportResult> import_words_csv_rows(Process& state, CallerId caller, const WordsCsv& csv,
                                            std::string_view language) {
    auto today = today_cst_string(state.clock);
    auto now = now_cst_secs(state.clock);
    CsvImportResult result;
    auto tx = co_await state.pool.begin();
    // The user's row lock keeps concurrent imports from adding one word twice.
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto stored = co_await tx.fetch_all<std::string>("SELECT word FROM words WHERE user_id = ?", caller);
    std::unordered_set<std::string> known;
    // Words are compared in lower case, so Apple is skipped when apple is stored. Keys from the
    // file join the same set below, which also catches repeats within the file; the first one
    // wins.
    for (const auto& w : stored) known.insert(unicode_lower(w));
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const auto& row = csv.rows[i];
        const auto& x = csv.extras[i];
        auto trimmed = utf8::trim(row.word, true);
        auto key = unicode_lower(trimmed);
        if (key.empty() || !known.insert(key).second) {
            ++result.skipped;
            continue;
        }
        // Stored columns are 32-bit: larger counts are clamped, not refused.
        auto clamp32 = [](const std::optional<std::int64_t>& v) -> std::int64_t {
            // No lower bound is needed for parsed files, because the reader has turned negatives
            // into 0.
            return std::min<std::int64_t>(v.value_or(0), 2147483647);
        };
        std::int64_t repetitions = x ? clamp32(x->repetitions) : 0;
        db::OptTime last_review;
        // A card arriving with repetitions is treated as reviewed now; otherwise last_review stays
        // empty.
        if (repetitions >= 1) last_review = now;
        // Values first: no temporaries of conditionals inside the co_await.
        db::Params values{caller, first_chars(trimmed, 64), std::string(language), row.phonetic, row.definition,
                          row.example, row.example_translation};
        // Values are appended in the order of the INSERT's placeholders, 15 in total; moving one
        // without the other would put data in the wrong column.
        if (x && x->source) values.emplace_back(*x->source);
        else values.emplace_back(std::string("import"));
        values.emplace_back(x && x->easiness ? *x->easiness : 2.5);
        values.emplace_back(x ? clamp32(x->interval) : std::int64_t{0});
        values.emplace_back(repetitions);
        values.emplace_back(x ? clamp32(x->lapses) : std::int64_t{0});
        if (x && x->due) values.emplace_back(*x->due);
        else values.emplace_back(today);
        values.emplace_back(last_review);
        values.emplace_back(now);
        co_await tx.execute(
            "INSERT INTO words (user_id, word, language, phonetic, definition, example, example_translation, source, "
            "easiness, `interval`, repetitions, lapses, due, last_review_at, created_at, updated_at, "
            "example_generated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), 0)",
            std::move(values));
        ++result.added;
    }
    co_await tx.commit();
    co_return result;
}

}  // namespace pagelark::services::wordbook

namespace pagelark::services::wordbook {

Task<CsvImportResult> import_words_csv(Process& state, CallerId caller, LanguageQuery query, std::string file) {
    if (file.empty()) throw bad_request("文件为空");
    const std::string language = query.language.value_or("en");
    // Captures file and language by reference. Both live in this coroutine's frame, which remains
    // while the blocking pool runs the lambda.
    auto parse = [&] { return parse_words_csv(file, language); };
    auto csv = co_await state.runtime.blocking(parse);
    // A file of nothing but headers and blank lines parses without error and is turned away here.
    if (csv.rows.empty()) throw bad_request("没有解析到有效单词行");
    co_return co_await import_words_csv_rows(state, caller, csv, language);
}

}  // namespace pagelark::services::wordbook
