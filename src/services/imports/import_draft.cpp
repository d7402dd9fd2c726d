/*
 * Cuts imported notes down to drafts, turns drafts into JSON objects with short keys and back, and
 * keeps staged documents on disk under a token. import_draft_to_value and import_draft_from_value
 * share the key names, so a key changed in one has to change in the other. Loading, saving and
 * deleting all get the file's path from staged_import_path, which also decides which tokens are
 * acceptable. Saving cleans up the directory afterwards, while loading refuses an expired document
 * but leaves its file in place. The caller passes the current time, in seconds since the system
 * clock's epoch.
 */
#include "services/imports/import_draft.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/py_format.hpp"
#include "error.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services::imports {

namespace fs = std::filesystem;

// Differs from plain truthiness for numbers: the integer 0 is present, while 0.0 is not.
bool import_value_present(const ImportValue* v) noexcept {
    if (!v) return false;
    if (v->is_int() || v->is_big()) return true;
    if (auto* f = v->if_float()) return *f != 0.0;  // NaN counts
    return py_value_truthy(*v);
}

// Gives 0 for whatever has no number in it, so a result of 0 does not tell a real zero from a
// missing or unreadable value.
std::int64_t import_value_as_i64(const ImportValue* v) noexcept {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (!v) return 0;
    switch (v->kind()) {
        case ImportValue::Kind::Bool: return v->as_bool() ? 1 : 0;
        case ImportValue::Kind::Int: return v->as_int();
        case ImportValue::Kind::Big: return kMax;
        case ImportValue::Kind::Float: {
            double f = v->as_float();
            if (std::isnan(f)) return 0;
            // Both limits are checked before the cast, which is undefined for a double out of
            // range. 2^63 is already one too many, while -2^63 still fits, hence >= here and <
            // below.
            if (f >= 9223372036854775808.0) return kMax;
            if (f < -9223372036854775808.0) return kMin;
            return static_cast<std::int64_t>(f);
        }
        case ImportValue::Kind::Str: {
            std::string_view s = trim_import(v->as_str());
            // std::from_chars takes a minus but no plus, so one plus is dropped first: "+5" gives
            // 5 and "++5" gives 0.
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            if (s.empty() || s.front() == '+') return 0;
            std::int64_t out = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            // The whole text has to be the number: "12a" gives 0, and so does one past 64 bits,
            // where a float would be held at the limit.
            if (ec != std::errc() || p != s.data() + s.size()) return 0;
            if (s.front() == '-' && s.size() == 1) return 0;
            return out;
        }
        default: return 0;
    }
}

std::string import_value_to_json_text(const ImportValue& v) { return py_json_text(v, PyJsonStyle::Spaced); }

// Follows Python's choice of quotes: a text with ' but no " goes into double quotes, any other
// into single quotes with each ' escaped. Values that are not texts look the same as in
// import_value_to_py_str.
std::string import_value_to_py_repr(const ImportValue& v) {
    if (auto* s = v.if_str()) {
        if (s->find('\'') != std::string::npos && s->find('"') == std::string::npos) return "\"" + *s + "\"";
        std::string out = "'";
        for (char c : *s) {
            if (c == '\'') out.push_back('\\');
            out.push_back(c);
        }
        return out + "'";
    }
    return import_value_to_py_str(v);
}

// Members of lists and objects go through the repr form, which calls back here for nested ones. A
// text is therefore bare on its own but quoted inside a list: the array of a and 1 becomes ['a',
// 1].
std::string import_value_to_py_str(const ImportValue& v) {
    if (auto* a = v.if_arr()) {
        std::string out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ", ";
            out += import_value_to_py_repr((*a)[i]);
        }
        return out + "]";
    }
    if (auto* o = v.if_obj()) {
        std::string out = "{";
        for (std::size_t i = 0; i < o->size(); ++i) {
            if (i) out += ", ";
            out += import_value_to_py_repr(ImportValue((*o)[i].first)) + ": " + import_value_to_py_repr((*o)[i].second);
        }
        return out + "}";
    }
    return py_value_to_str(v);
}

ImportValue finite_only(ImportValue v) {
    if (auto* f = v.if_float(); f && !std::isfinite(*f)) return ImportValue();
    if (auto* a = v.if_arr())
        for (auto& item : *a) item = finite_only(std::move(item));
    if (auto* o = v.if_obj())
        for (auto& m : *o) m.second = finite_only(std::move(m.second));
    return v;
}

// Keeps at most six names, in order. Repeats are dropped wherever they stand, and are compared
// after trimming and cutting, so two names with the same first 64 characters count as one. For
// example a, "..", b, a becomes a, b.
std::vector<std::string> normalize_folder_path(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& raw : folders) {
        std::string name(first_chars(trim_import(raw), 64));
        if (name.empty() || name == "." || name == "..") continue;
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
        if (out.size() == 6) break;
    }
    return out;
}

ImportDraft new_import_draft(std::string_view title, std::string_view content, std::string_view tags,
                             const std::vector<std::string>& folders, std::optional<ImportValue> props,
                             const std::optional<ImportTime>& created, const std::optional<ImportTime>& updated,
                             std::string_view source) {
    ImportDraft d;
    // Counted on the full content, before the cut: 300,001 characters give size 300,001, truncated
    // true and a content of 300,000.
    d.size = count_chars(content);
    d.truncated = d.size > kDraftContentChars;
    d.title = std::string(first_chars(title, kDraftTitleChars));
    d.content = d.truncated ? std::string(first_chars(content, kDraftContentChars)) : std::string(content);
    d.tags = std::string(first_chars(tags, 255));
    d.path = normalize_folder_path(folders);
    d.props = std::move(props);
    if (created) d.created = format_import_time(*created);
    if (updated) d.updated = format_import_time(*updated);
    d.src = std::string(first_chars(source, 200));
    return d;
}

// Props and times that are not set are written as null, but the conflict flag and the outcome keys
// are left out altogether. The reader relies on this for "cf", where mere presence sets the flag.
ImportValue import_draft_to_value(const ImportDraft& d) {
    auto opt_text = [](const std::optional<std::string>& s) { return s ? ImportValue(*s) : ImportValue(); };
    ImportValue::Array path;
    for (const auto& p : d.path) path.emplace_back(p);
    ImportValue v = ImportValue::object();
    v.append("t", d.title).append("c", d.content).append("tags", d.tags).append("path", std::move(path));
    v.append("props", d.props ? *d.props : ImportValue()).append("cr", opt_text(d.created)).append("up", opt_text(d.updated));
    v.append("sz", d.size).append("tr", d.truncated).append("src", d.src);
    if (d.conflict) v.append("cf", *d.conflict);
    if (!d.status) return v;
    // A failed draft keeps only its error; an action, final title, note id or time_preserved set
    // on it is not written.
    if (*d.status == "failed") {
        v.append("st", "failed");
        if (d.error) v.append("err", *d.error);
        return v;
    }
    if (d.time_preserved) v.append("tp", *d.time_preserved);
    // Any status other than "failed" is stored as "ok", so another text does not survive a round
    // trip.
    v.append("st", "ok");
    if (d.action) v.append("act", *d.action);
    if (d.final_title) v.append("ft", *d.final_title);
    if (d.note_id) v.append("nid", *d.note_id);
    return v;
}

namespace {

const ImportValue* first_member(const ImportValue::Object& o, std::string_view key) {
    for (const auto& m : o)
        if (m.first == key) return &m.second;
    return nullptr;
}

// Accepts integers and whole floats, so 3.0 reads as 3 while 3.5, a text or a Big value reads as
// none.
std::optional<std::int64_t> number_member(const ImportValue* v) {
    if (!v) return std::nullopt;
    if (auto* i = v->if_int()) return *i;
    if (auto* f = v->if_float()) {
        if (!std::isfinite(*f) || *f != std::trunc(*f)) return std::nullopt;
        if (*f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (*f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*f);
    }
    return std::nullopt;
}

// An integer counts as true whatever its value, in line with import_value_present; a missing
// member and null are false.
bool truth(const ImportValue* v) {
    if (!v || v->is_null()) return false;
    if (auto* b = v->if_bool()) return *b;
    if (v->is_int() || v->is_big()) return true;
    return py_value_truthy(*v);
}

}  // namespace

// Lenient on purpose of form: a member that is missing or of the wrong type leaves its field empty
// without an error, and a value that is no object gives a default draft.
ImportDraft import_draft_from_value(const ImportValue& v) {
    ImportDraft d;
    const auto* o = v.if_obj();
    if (!o) return d;
    auto text = [&](std::string_view key) {
        auto* m = first_member(*o, key);
        return m && m->is_str() ? m->as_str() : std::string();
    };
    auto opt_text = [&](std::string_view key) -> std::optional<std::string> {
        auto* m = first_member(*o, key);
        if (m && m->is_str()) return m->as_str();
        return std::nullopt;
    };
    d.title = text("t");
    d.content = text("c");
    d.tags = text("tags");
    d.src = text("src");
    d.created = opt_text("cr");
    d.updated = opt_text("up");
    d.status = opt_text("st");
    d.action = opt_text("act");
    d.final_title = opt_text("ft");
    d.error = opt_text("err");
    if (auto* p = first_member(*o, "path"); p && p->is_arr())
        for (const auto& item : p->as_arr()) d.path.push_back(import_value_to_py_str(item));
    if (auto* p = first_member(*o, "props"); import_value_present(p)) d.props = *p;
    auto sz = number_member(first_member(*o, "sz"));
    // Raised to 0 before the unsigned conversion, where -1 would become a huge size.
    d.size = sz ? static_cast<std::uint64_t>(std::max<std::int64_t>(*sz, 0)) : 0;
    d.note_id = number_member(first_member(*o, "nid"));
    d.time_preserved = number_member(first_member(*o, "tp"));
    d.truncated = truth(first_member(*o, "tr"));
    if (auto* cf = first_member(*o, "cf")) d.conflict = truth(cf);
    return d;
}

// ---- staging store ----

std::optional<fs::path> staged_import_path(const fs::path& data_dir, std::string_view token) {
    if (token.empty()) return std::nullopt;
    // Without "/" and "." in a token, the file name built below cannot lead out of the imports
    // directory.
    for (char c : token) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return data_dir / "imports" / (std::string(token) + ".json");
}

namespace {

// The file clock's epoch depends on the platform, so the time goes through the system clock to be
// comparable with now.
double file_time_secs(const fs::file_time_type& t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Applies two limits, age and number of documents, both by modification time. Errors are
// swallowed, so a failed removal does not fail the save that called this.
void clean_up_staging(const fs::path& dir, double now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::vector<std::pair<double, fs::path>> docs;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        std::error_code mec;
        auto mtime = fs::last_write_time(it->path(), mec);
        if (mec) continue;
        double secs = file_time_secs(mtime);
        if (secs < 0) continue;
        // Temporaries of writes that never finished.
        if (name.ends_with(".tmp")) {
            // A younger temporary may belong to a write still under way, so it stays. Temporaries
            // do not count towards kStagedKeep.
            if (now - secs > kStagedLifetimeSecs) fs::remove(it->path(), mec);
            continue;
        }
        if (!name.ends_with(".json")) continue;
        docs.emplace_back(secs, it->path());
    }
    // Oldest first, so the surplus removed below stands at the front.
    std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [secs, path] : docs) {
        std::error_code rec;
        if (now - secs > kStagedLifetimeSecs) fs::remove(path, rec);
    }
    // docs still lists files the age pass has removed. They are the oldest, so they use up the
    // surplus first: with 53 documents, indexes 0 to 2 go, and removing one a second time does
    // nothing. The test also keeps the unsigned subtraction from wrapping.
    if (docs.size() > kStagedKeep) {
        for (std::size_t i = 0; i < docs.size() - kStagedKeep; ++i) {
            std::error_code rec;
            fs::remove(docs[i].second, rec);
        }
    }
}

}  // namespace

std::optional<ImportValue> load_staged_import(const fs::path& data_dir, std::string_view token, double now) {
    auto path = staged_import_path(data_dir, token);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    auto text = read_whole_file(*path);
    if (!text) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed) return std::nullopt;
    // Stays 0 when "at" is missing or holds no number, which makes the document expired for any
    // present-day time.
    double at = 0;
    if (const auto* a = parsed.value.is_obj() ? parsed.value.find("at") : nullptr) {
        if (auto* i = a->if_int()) at = static_cast<double>(*i);
        else if (auto* f = a->if_float()) at = *f;
        else if (a->is_big()) at = std::strtod(a->as_big().c_str(), nullptr);
        else if (auto* s = a->if_str()) {
            std::string t(trim_import(*s));
            char* end = nullptr;
            double x = std::strtod(t.c_str(), &end);
            at = !t.empty() && end == t.c_str() + t.size() ? x : 0;
        }
    }
    // Age is taken from the document's own "at", not the file time used by the clean-up, so
    // rewriting the file with the same "at" does not extend its life.
    if (now - at > kStagedLifetimeSecs) return std::nullopt;
    return std::move(parsed.value);
}

void save_staged_import(const fs::path& data_dir, std::string_view token, const ImportValue& doc, double now) {
    save_staged_import_text(data_dir, token, import_value_to_json_text(doc), now);
}

void save_staged_import_text(const fs::path& data_dir, std::string_view token, std::string_view text, double now) {
    auto path = staged_import_path(data_dir, token);
    // A bad token is an error here, whereas loading and deleting treat it as nothing found.
    if (!path) throw internal_error("import staging: bad token");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) throw internal_error("import staging: " + ec.message());
    // A reader never sees a half-written document: write aside, then rename.
    fs::path tmp = path->parent_path() / (std::string(token) + "." + random_hex(6) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Checked after close, because buffered data may only reach the disk then and a full disk
        // would show up here.
        if (!out) {
            fs::remove(tmp, ec);
            throw internal_error("import staging: cannot write a staged file");
        }
    }
    // The temporary lies in the same directory, so this is a rename within one file system; it
    // replaces an earlier document of the token. The random part of the name keeps two writers of
    // one token apart.
    fs::rename(tmp, *path, ec);
    if (ec) {
        // A separate code, since ec still holds the rename's error for the message.
        std::error_code rec;
        fs::remove(tmp, rec);
        throw internal_error("import staging: " + ec.message());
    }
    // Runs after the rename so that the new document is counted among those kept.
    clean_up_staging(path->parent_path(), now);
}

void delete_staged_import(const fs::path& data_dir, std::string_view token) noexcept {
    auto path = staged_import_path(data_dir, token);
    if (!path) return;
    std::error_code ec;
    fs::remove(*path, ec);
}

}  // namespace pagelark::services::imports
