#include "db/models.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <charconv>

namespace pagelark::db {
namespace {

template <class T>
using O = std::optional<T>;
using S = std::string;
using I64 = std::int64_t;
using I32 = std::int32_t;

OptTime t(const Row& r, const char* name) { return r.get<OptTime>(name); }

void sort_members(PyValue& v) {
    if (auto* arr = v.if_arr()) {
        for (auto& e : *arr) sort_members(e);
    } else if (auto* obj = v.if_obj()) {
        for (auto& m : *obj) sort_members(m.second);
        std::stable_sort(obj->begin(), obj->end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // A key given twice keeps its last value, as a JSON object reader does.
        PyValue::Object unique;
        for (auto& m : *obj) {
            if (!unique.empty() && unique.back().first == m.first) unique.back().second = std::move(m.second);
            else unique.push_back(std::move(m));
        }
        *obj = std::move(unique);
    }
}

// Strict JSON only: NaN and the infinities are not JSON; integers beyond 64
// bits read as floats.
bool strict_json(PyValue& v) {
    if (auto* arr = v.if_arr()) {
        for (auto& e : *arr)
            if (!strict_json(e)) return false;
    } else if (auto* obj = v.if_obj()) {
        for (auto& m : *obj)
            if (!strict_json(m.second)) return false;
    } else if (const auto* f = v.if_float()) {
        return std::isfinite(*f);
    } else if (const auto* big = v.if_big()) {
        v = PyValue(std::strtod(big->c_str(), nullptr));
    }
    return true;
}

// ---- compact writer helpers ----

struct Writer {
    std::string& out;
    bool first = true;

    void key(std::string_view k) {
        out += first ? "" : ",";
        first = false;
        write_json_string(k, out);
        out += ':';
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        write_json_string(v, out);
    }
    void opt_str(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) write_json_string(*v, out);
        else out += "null";
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out += v ? "true" : "false";
    }
    void integer(std::string_view k, std::int64_t v) {
        key(k);
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    void raw(std::string_view k, std::string_view text) {
        key(k);
        out += text;
    }
};

PyValue opt_py(const std::optional<std::string>& v) { return v ? PyValue(*v) : PyValue(); }

}  // namespace

std::optional<std::string> format_opt_datetime(const OptTime& v) {
    if (!v) return std::nullopt;
    return format_datetime(*v);
}

// ---- row readers ----

UserRow UserRow::from_row(const Row& r) {
    return UserRow{
        r.get<I64>("id"),          r.get<S>("username"),        r.get<O<S>>("nickname"),
        r.get<S>("password_hash"), r.get<O<S>>("avatar_url"),   r.get<O<S>>("email"),
        r.get<bool>("email_verified"), r.get<I32>("points"),    r.get<O<S>>("invite_code"),
        r.get<O<I64>>("invited_by"), r.get<O<S>>("bio"),        r.get<O<S>>("totp_secret"),
        r.get<bool>("totp_enabled"), r.get<I32>("token_version"), t(r, "created_at"),
        t(r, "updated_at"),
    };
}

LoginSessionRow LoginSessionRow::from_row(const Row& r) {
    return LoginSessionRow{
        r.get<I64>("id"),
        r.get<I64>("user_id"),
        r.get<S>("sid_hash"),
        r.get<O<S>>("device"),
        r.get<O<S>>("ip"),
        t(r, "created_at"),
        t(r, "last_active_at"),
        t(r, "revoked_at"),
        r.get<O<S>>("activity_kind"),
        r.get<O<S>>("activity_title"),
        r.get<O<S>>("activity_ref"),
        r.get<O<I64>>("activity_note_id"),
        r.get<O<bool>>("activity_local"),
        t(r, "activity_at"),
    };
}

NoteRow NoteRow::from_row(const Row& r) {
    NoteRow n;
    n.id = r.get<I64>("id");
    n.user_id = r.get<O<I64>>("user_id");
    n.title = r.get<S>("title");
    n.content = r.get<O<S>>("content");
    n.category = r.get<O<S>>("category");
    n.tags = r.get<O<S>>("tags");
    n.is_pinned = r.get<O<bool>>("is_pinned");
    n.importance = r.get<I32>("importance");
    n.icon = r.get<O<S>>("icon");
    n.created_at = t(r, "created_at");
    n.updated_at = t(r, "updated_at");
    n.deleted_at = t(r, "deleted_at");
    n.archived_at = t(r, "archived_at");
    n.source_note_id = r.get<O<I64>>("source_note_id");
    n.is_locked = r.get<bool>("is_locked");
    n.client_ref = r.get<O<S>>("client_ref");
    n.properties = r.get<O<S>>("properties");
    n.source_url = r.get<O<S>>("source_url");
    n.read_status = r.get<S>("read_status");
    n.origin = r.get<S>("origin");
    n.process_status = r.get<S>("process_status");
    n.cover_url = r.get<O<S>>("cover_url");
    n.source_status = r.get<S>("source_status");
    n.source_checked_at = t(r, "source_checked_at");
    n.source_ok_at = t(r, "source_ok_at");
    n.source_new_url = r.get<O<S>>("source_new_url");
    n.collect_folder = r.get<O<S>>("collect_folder");
    return n;
}

WordRow WordRow::from_row(const Row& r) {
    WordRow w;
    w.id = r.get<I64>("id");
    w.user_id = r.get<I64>("user_id");
    w.word = r.get<S>("word");
    w.phonetic = r.get<O<S>>("phonetic");
    w.definition = r.get<O<S>>("definition");
    w.example = r.get<O<S>>("example");
    w.example_translation = r.get<O<S>>("example_translation");
    w.example_note_id = r.get<O<I64>>("example_note_id");
    w.example_source_id = r.get<O<I64>>("example_source_id");
    w.ai_fields = r.get<O<S>>("ai_fields");
    w.example_generated = r.get<bool>("example_generated");
    w.source = r.get<S>("source");
    w.language = r.get<O<S>>("language");
    w.book_key = r.get<O<S>>("book_key");
    w.note_id = r.get<O<I64>>("note_id");
    w.context = r.get<O<S>>("context");
    w.remark = r.get<O<S>>("remark");
    w.easiness = r.get<float>("easiness");
    w.interval = r.get<I32>("interval");
    w.repetitions = r.get<I32>("repetitions");
    w.due = r.get<S>("due");
    w.lapses = r.get<I32>("lapses");
    w.suspended_at = t(r, "suspended_at");
    w.last_review_at = t(r, "last_review_at");
    w.first_reviewed_on = r.get<O<S>>("first_reviewed_on");
    w.created_at = t(r, "created_at");
    return w;
}

EnglishLessonRow EnglishLessonRow::from_row(const Row& r) {
    return {r.get<I64>("id"),      r.get<S>("scene"),   r.get<S>("level"),
            r.get<S>("content"),   r.get<S>("learned"), t(r, "created_at")};
}

NoteAttachmentRow NoteAttachmentRow::from_row(const Row& r) {
    return {r.get<I64>("id"),        r.get<I64>("user_id"),      r.get<O<I64>>("note_id"),
            r.get<S>("rel_path"),    r.get<S>("original_name"),  r.get<S>("ext"),
            r.get<S>("mime_type"),   r.get<I64>("size"),         t(r, "created_at")};
}

SourceSnapshotRow SourceSnapshotRow::from_row(const Row& r) {
    return {r.get<I64>("id"),           r.get<I64>("note_id"),   r.get<S>("url"),
            r.get<S>("content"),        r.get<O<S>>("meta"),     r.get<S>("content_hash"),
            r.get<I32>("version"),      r.get<bool>("is_current"), t(r, "created_at")};
}

ReadingQuestionRow ReadingQuestionRow::from_row(const Row& r) {
    ReadingQuestionRow q;
    q.id = r.get<I64>("id");
    q.note_id = r.get<O<I64>>("note_id");
    q.page = r.get<O<I32>>("page");
    q.chapter = r.get<O<S>>("chapter");
    q.quote = r.get<O<S>>("quote");
    q.prefix = r.get<O<S>>("prefix");
    q.suffix = r.get<O<S>>("suffix");
    q.start_offset = r.get<O<I32>>("start_offset");
    q.sentence = r.get<O<S>>("sentence");
    q.note_title = r.get<O<S>>("note_title");
    q.question = r.get<S>("question");
    q.status = r.get<S>("status");
    q.resolved_at = t(r, "resolved_at");
    q.export_note_id = r.get<O<I64>>("export_note_id");
    q.card_due = r.get<O<S>>("card_due");
    q.card_easiness = r.get<float>("card_easiness");
    q.card_interval = r.get<I32>("card_interval");
    q.card_repetitions = r.get<I32>("card_repetitions");
    q.card_lapses = r.get<I32>("card_lapses");
    q.card_last_review_at = t(r, "card_last_review_at");
    q.created_at = t(r, "created_at");
    return q;
}

ReadingQuestionTitledRow ReadingQuestionTitledRow::from_row(const Row& r) {
    auto q = ReadingQuestionRow::from_row(r);
    return {std::move(q), r.get<O<S>>("title")};
}

TopicRelationRow TopicRelationRow::from_row(const Row& r) {
    return {r.get<I64>("id"),      r.get<I64>("from_item_id"), r.get<I64>("to_item_id"),
            r.get<S>("relation"),  r.get<O<S>>("note"),        t(r, "created_at")};
}

ReadingWordRow ReadingWordRow::from_row(const Row& r) {
    return {r.get<I64>("id"),        r.get<O<I64>>("note_id"),    r.get<O<I32>>("page"),
            r.get<S>("word"),        r.get<O<S>>("context"),      r.get<O<S>>("translation"),
            t(r, "created_at")};
}

ReadingWordTitledRow ReadingWordTitledRow::from_row(const Row& r) {
    auto w = ReadingWordRow::from_row(r);
    return {std::move(w), r.get<O<S>>("title")};
}

WordBriefRow WordBriefRow::from_row(const Row& r) {
    return {r.get<I64>("id"), r.get<S>("word"), r.get<O<S>>("definition"), r.get<O<S>>("phonetic"),
            t(r, "suspended_at")};
}

FeedbackRow FeedbackRow::from_row(const Row& r) {
    FeedbackRow f;
    f.id = r.get<I64>("id");
    f.user_id = r.get<I64>("user_id");
    f.content = r.get<S>("content");
    f.category = r.get<S>("category");
    f.status = r.get<S>("status");
    f.admin_reply = r.get<O<S>>("admin_reply");
    f.replied_at = t(r, "replied_at");
    f.pinned = r.get<bool>("pinned");
    f.image_urls = r.get<O<S>>("image_urls");
    f.env_info = r.get<O<S>>("env_info");
    f.roadmap_stage = r.get<O<S>>("roadmap_stage");
    f.roadmap_note = r.get<O<S>>("roadmap_note");
    f.roadmap_updated_at = t(r, "roadmap_updated_at");
    f.merged_into_id = r.get<O<I64>>("merged_into_id");
    f.merged_at = t(r, "merged_at");
    f.created_at = t(r, "created_at");
    return f;
}

FeedbackListRow FeedbackListRow::from_row(const Row& r) {
    auto f = FeedbackRow::from_row(r);
    return {std::move(f), r.get<O<S>>("nickname"), r.get<O<S>>("username"),
            r.get<I64>("like_count")};
}

MergedFeedbackRow MergedFeedbackRow::from_row(const Row& r) {
    return {r.get<I64>("id"), r.get<S>("content"), r.get<S>("status")};
}

HabitPlanVersionRow HabitPlanVersionRow::from_row(const Row& r) {
    return {r.get<I64>("id"),
            r.get<S>("habit_id"),
            r.get<std::chrono::year_month_day>("effective_from"),
            r.get<S>("kind"),
            r.get<double>("target"),
            r.get<O<S>>("unit"),
            r.get<S>("plan_type"),
            r.get<O<S>>("weekdays"),
            r.get<O<S>>("pauses")};
}

NoteTitleRow NoteTitleRow::from_row(const Row& r) { return {r.get<I64>("id"), r.get<S>("title")}; }

WritingTermRow WritingTermRow::from_row(const Row& r) {
    return {r.get<I64>("id"),          r.get<I64>("user_id"),        r.get<S>("term"),
            r.get<O<S>>("alternatives"), r.get<O<S>>("note"),        r.get<bool>("enabled"),
            r.get<O<S>>("ignored_notes"), t(r, "created_at"),         t(r, "updated_at")};
}

UploadedImageRow UploadedImageRow::from_row(const Row& r) {
    UploadedImageRow u;
    u.id = r.get<I64>("id");
    u.user_id = r.get<O<I64>>("user_id");
    u.filename = r.get<S>("filename");
    u.path = r.get<O<S>>("path");
    u.purpose = r.get<S>("purpose");
    u.original_name = r.get<O<S>>("original_name");
    u.mime_type = r.get<O<S>>("mime_type");
    u.content_hash = r.get<O<S>>("content_hash");
    u.size = r.get<O<I32>>("size");
    u.width = r.get<O<I32>>("width");
    u.height = r.get<O<I32>>("height");
    u.created_at = t(r, "created_at");
    return u;
}

BookSourceRow BookSourceRow::from_row(const Row& r) {
    using Z = std::size_t;
    BookSourceRow b;
    b.id = r.get<I32>(Z{0});
    b.name = r.get<S>(Z{1});
    b.url = r.get<S>(Z{2});
    b.group_name = r.get<O<S>>(Z{3});
    b.type = r.get<O<S>>(Z{4});
    b.enabled = r.get<bool>(Z{5});
    b.supported = r.get<bool>(Z{6});
    b.unsupported_reason = r.get<O<S>>(Z{7});
    b.json = r.get<S>(Z{8});
    b.sort = r.get<O<I32>>(Z{9});
    b.fail_streak = r.get<I32>(Z{10});
    b.health = r.get<O<S>>(Z{11});
    b.last_error = r.get<O<S>>(Z{12});
    b.last_ok_at = r.get<OptTime>(Z{13});
    b.auto_disabled = r.get<I32>(Z{14});
    b.explore_count = r.get<I32>(Z{15});
    return b;
}

// ---- UserOut ----

UserOut user_out_from_row(const UserRow& row, std::string_view admin_username) {
    return UserOut{row.id,         row.username,       row.nickname,
                   row.avatar_url, row.email,          row.email_verified,
                   row.username == admin_username,     row.points,
                   row.bio,        row.totp_enabled,   format_opt_datetime(row.created_at)};
}

void write_user_out(const UserOut& u, std::string& out) {
    out += '{';
    Writer w{out};
    w.integer("id", u.id);
    w.str("username", u.username);
    w.opt_str("nickname", u.nickname);
    w.opt_str("avatar_url", u.avatar_url);
    w.opt_str("email", u.email);
    w.boolean("email_verified", u.email_verified);
    w.boolean("is_admin", u.is_admin);
    w.integer("points", u.points);
    w.opt_str("bio", u.bio);
    w.boolean("totp_enabled", u.totp_enabled);
    w.opt_str("created_at", u.created_at);
    out += '}';
}

std::string user_out_json(const UserOut& u) {
    std::string out;
    write_user_out(u, out);
    return out;
}

// ---- NoteOut ----

std::optional<PyValue> parse_note_properties(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_obj()) return std::nullopt;
    PyValue v = std::move(parsed.value);
    if (!strict_json(v)) return std::nullopt;
    // Written like any general JSON value: keys in ascending order.
    sort_members(v);
    return v;
}

namespace {

// format_opt_datetime's text without the formatting library: a page of
// notes formats dozens of these.
std::optional<std::string> note_time(const OptTime& t) {
    if (!t) return std::nullopt;
    const auto day = std::chrono::floor<std::chrono::days>(*t);
    const std::chrono::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return format_opt_datetime(t);
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(*t - day)};
    std::string out = "0000-00-00T00:00:00";
    const auto put = [&out](std::size_t at, unsigned v, std::size_t width) {
        for (std::size_t i = width; i-- > 0; v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(year), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, static_cast<unsigned>(hms.hours().count()), 2);
    put(14, static_cast<unsigned>(hms.minutes().count()), 2);
    put(17, static_cast<unsigned>(hms.seconds().count()), 2);
    return out;
}

}  // namespace

NoteOut note_out_from_row(const NoteRow& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    return note_out_from_row(NoteRow(row), std::move(categories), is_public, std::move(collab_members));
}

NoteOut note_out_from_row(NoteRow&& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    NoteOut n;
    n.id = row.id;
    n.title = std::move(row.title);
    if (row.content) n.content = std::move(*row.content);
    n.category = row.category ? std::move(*row.category) : std::string("默认分类");
    if (row.tags) n.tags = std::move(*row.tags);
    n.is_pinned = row.is_pinned.value_or(false);
    n.importance = row.importance;
    n.icon = std::move(row.icon);
    n.created_at = note_time(row.created_at);
    n.updated_at = note_time(row.updated_at);
    n.categories = std::move(categories);
    n.is_public = is_public;
    n.is_locked = row.is_locked;
    n.deleted_at = note_time(row.deleted_at);
    n.archived_at = note_time(row.archived_at);
    n.properties = parse_note_properties(row.properties);
    n.source_url = std::move(row.source_url);
    n.cover_url = std::move(row.cover_url);
    n.read_status = std::move(row.read_status);
    n.origin = std::move(row.origin);
    n.process_status = std::move(row.process_status);
    n.source_status = std::move(row.source_status);
    n.source_checked_at = note_time(row.source_checked_at);
    n.source_ok_at = note_time(row.source_ok_at);
    n.source_new_url = std::move(row.source_new_url);
    if (row.collect_folder && !row.collect_folder->empty()) n.collect_folder = std::move(row.collect_folder);
    n.collab_members = std::move(collab_members);
    return n;
}

void write_note_out(const NoteOut& n, std::string& out) {
    out += '{';
    Writer w{out};
    w.integer("id", n.id);
    w.str("title", n.title);
    w.str("content", n.content);
    w.str("category", n.category);
    w.str("tags", n.tags);
    w.boolean("is_pinned", n.is_pinned);
    w.integer("importance", n.importance);
    w.opt_str("icon", n.icon);
    w.opt_str("created_at", n.created_at);
    w.opt_str("updated_at", n.updated_at);
    w.key("categories");
    out += '[';
    for (std::size_t i = 0; i < n.categories.size(); ++i) {
        if (i) out += ',';
        out += '{';
        Writer c{out};
        c.str("name", n.categories[i].name);
        c.str("color", n.categories[i].color);
        out += '}';
    }
    out += ']';
    w.boolean("is_public", n.is_public);
    w.boolean("is_locked", n.is_locked);
    w.opt_str("deleted_at", n.deleted_at);
    w.opt_str("archived_at", n.archived_at);
    w.key("properties");
    if (n.properties) write_py_json(*n.properties, out, PyJsonStyle::Compact);
    else out += "null";
    w.opt_str("source_url", n.source_url);
    w.opt_str("cover_url", n.cover_url);
    w.str("read_status", n.read_status);
    w.str("origin", n.origin);
    w.str("process_status", n.process_status);
    w.str("source_status", n.source_status);
    w.opt_str("source_checked_at", n.source_checked_at);
    w.opt_str("source_ok_at", n.source_ok_at);
    w.opt_str("source_new_url", n.source_new_url);
    w.opt_str("collect_folder", n.collect_folder);
    w.key("collab_members");
    out += '[';
    for (std::size_t i = 0; i < n.collab_members.size(); ++i) {
        if (i) out += ',';
        out += '{';
        Writer c{out};
        c.integer("user_id", n.collab_members[i].user_id);
        c.str("display_name", n.collab_members[i].display_name);
        c.str("permission", n.collab_members[i].permission);
        out += '}';
    }
    out += ']';
    out += '}';
}

std::string note_out_json(const NoteOut& n) {
    std::string out;
    write_note_out(n, out);
    return out;
}

PyValue note_out_to_py_value(const NoteOut& n) {
    PyValue::Array categories;
    for (const auto& c : n.categories)
        categories.push_back(make_py_object({{"color", c.color}, {"name", c.name}}));
    PyValue::Array members;
    for (const auto& m : n.collab_members)
        members.push_back(make_py_object(
            {{"display_name", m.display_name}, {"permission", m.permission}, {"user_id", m.user_id}}));
    std::vector<std::pair<std::string, PyValue>> fields = {
        {"archived_at", opt_py(n.archived_at)},
        {"categories", PyValue(std::move(categories))},
        {"category", n.category},
        {"collab_members", PyValue(std::move(members))},
        {"collect_folder", opt_py(n.collect_folder)},
        {"content", n.content},
        {"cover_url", opt_py(n.cover_url)},
        {"created_at", opt_py(n.created_at)},
        {"deleted_at", opt_py(n.deleted_at)},
        {"icon", opt_py(n.icon)},
        {"id", n.id},
        {"importance", n.importance},
        {"is_locked", n.is_locked},
        {"is_pinned", n.is_pinned},
        {"is_public", n.is_public},
        {"origin", n.origin},
        {"process_status", n.process_status},
        {"properties", n.properties ? *n.properties : PyValue()},
        {"read_status", n.read_status},
        {"source_checked_at", opt_py(n.source_checked_at)},
        {"source_new_url", opt_py(n.source_new_url)},
        {"source_ok_at", opt_py(n.source_ok_at)},
        {"source_status", n.source_status},
        {"source_url", opt_py(n.source_url)},
        {"tags", n.tags},
        {"title", n.title},
        {"updated_at", opt_py(n.updated_at)},
    };
    return make_py_object(std::move(fields));
}

namespace {

void sorted_opt_string(const std::optional<std::string>& v, std::string& out) {
    if (v) write_json_string(*v, out);
    else out += "null";
}

void sorted_integer(std::int64_t v, std::string& out) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void write_note_out_sorted(const NoteOut& n, std::string& out) {
    out += "{\"archived_at\":";
    sorted_opt_string(n.archived_at, out);
    out += ",\"categories\":[";
    for (std::size_t i = 0; i < n.categories.size(); ++i) {
        out += i ? ",{\"color\":" : "{\"color\":";
        write_json_string(n.categories[i].color, out);
        out += ",\"name\":";
        write_json_string(n.categories[i].name, out);
        out += '}';
    }
    out += "],\"category\":";
    write_json_string(n.category, out);
    out += ",\"collab_members\":[";
    for (std::size_t i = 0; i < n.collab_members.size(); ++i) {
        const auto& m = n.collab_members[i];
        out += i ? ",{\"display_name\":" : "{\"display_name\":";
        write_json_string(m.display_name, out);
        out += ",\"permission\":";
        write_json_string(m.permission, out);
        out += ",\"user_id\":";
        sorted_integer(m.user_id, out);
        out += '}';
    }
    out += "],\"collect_folder\":";
    sorted_opt_string(n.collect_folder, out);
    out += ",\"content\":";
    write_json_string(n.content, out);
    out += ",\"cover_url\":";
    sorted_opt_string(n.cover_url, out);
    out += ",\"created_at\":";
    sorted_opt_string(n.created_at, out);
    out += ",\"deleted_at\":";
    sorted_opt_string(n.deleted_at, out);
    out += ",\"icon\":";
    sorted_opt_string(n.icon, out);
    out += ",\"id\":";
    sorted_integer(n.id, out);
    out += ",\"importance\":";
    sorted_integer(n.importance, out);
    out += n.is_locked ? ",\"is_locked\":true" : ",\"is_locked\":false";
    out += n.is_pinned ? ",\"is_pinned\":true" : ",\"is_pinned\":false";
    out += n.is_public ? ",\"is_public\":true" : ",\"is_public\":false";
    out += ",\"origin\":";
    write_json_string(n.origin, out);
    out += ",\"process_status\":";
    write_json_string(n.process_status, out);
    out += ",\"properties\":";
    if (n.properties) write_py_json(*n.properties, out, PyJsonStyle::Compact);
    else out += "null";
    out += ",\"read_status\":";
    write_json_string(n.read_status, out);
    out += ",\"source_checked_at\":";
    sorted_opt_string(n.source_checked_at, out);
    out += ",\"source_new_url\":";
    sorted_opt_string(n.source_new_url, out);
    out += ",\"source_ok_at\":";
    sorted_opt_string(n.source_ok_at, out);
    out += ",\"source_status\":";
    write_json_string(n.source_status, out);
    out += ",\"source_url\":";
    sorted_opt_string(n.source_url, out);
    out += ",\"tags\":";
    write_json_string(n.tags, out);
    out += ",\"title\":";
    write_json_string(n.title, out);
    out += ",\"updated_at\":";
    sorted_opt_string(n.updated_at, out);
    out += '}';
}

// ---- display_name ----

std::string display_name(const std::optional<std::string>& nickname,
                         const std::optional<std::string>& username) {
    if (nickname && !nickname->empty()) return *nickname;
    if (username && !username->empty()) {
        const auto& u = *username;
        bool phone = u.size() == 11 &&
                     std::all_of(u.begin(), u.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (phone) return u.substr(0, 3) + "****" + u.substr(7);
        return u;
    }
    return "用户";
}

}  // namespace pagelark::db
