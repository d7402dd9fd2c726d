/*
 * Defines the data shapes between the queries and the JSON answers. Each plain struct has a
 * PAGELARK_RECORD line that lists its members for the generic code that decodes, copies and writes
 * it; FeedbackListRow instead decodes itself through from_row. A row usually passes from a fetch
 * to a from_row function, which drops internal columns and fills in defaults, and then to a
 * writer. A new column therefore has to be added to the struct, its record line and, where there
 * is one, the column list constant, and to the client record if clients should see it.
 */
#pragma once
// Row records of the tables that several areas read, each a record
// (core/record_fields.hpp) decoded by column name, so
// `co_await db.fetch_all<NoteRow>(sql, ...)` works directly. Also the two
// client-facing records UserOut and NoteOut with their JSON writers, and
// display_name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "db/row.hpp"

namespace pagelark::db {

using OptTime = std::optional<WallTime>;

// The column list every users query selects.
inline constexpr std::string_view kUserColumns =
    "id, username, nickname, password_hash, avatar_url, email, email_verified, points, "
    "invite_code, invited_by, bio, totp_secret, totp_enabled, token_version, created_at, "
    "updated_at";

// Holds the columns of kUserColumns, one member for each. Optional members keep NULL apart from an
// empty text or zero. UserOut is the form for clients and has no member for the hash, the invite
// columns, the TOTP secret, the token version or updated_at.
struct UserRow {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    // Has no counterpart in UserOut, so user_out_from_row does not carry it to the client. Adding
    // a member of this name there would let copy_fields pass it on.
    std::string password_hash;
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    bool email_verified = false;
    std::int32_t points = 0;
    std::optional<std::string> invite_code;
    std::optional<std::int64_t> invited_by;
    std::optional<std::string> bio;
    // Stays on the server side in the same way; only the totp_enabled flag is copied to UserOut.
    std::optional<std::string> totp_secret;
    bool totp_enabled = false;
    std::int32_t token_version = 0;
    OptTime created_at;
    OptTime updated_at;
};
// The names listed here are the ones looked up in the row, so renaming a member also changes the
// column it reads.
PAGELARK_RECORD(UserRow, id, username, nickname, password_hash, avatar_url, email, email_verified, points,
                invite_code, invited_by, bio, totp_secret, totp_enabled, token_version, created_at,
                updated_at)

struct LoginSessionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string sid_hash;
    std::optional<std::string> device;
    std::optional<std::string> ip;
    OptTime created_at;
    OptTime last_active_at;
    OptTime revoked_at;
    // This and the other activity members are all optional, so a session without recorded activity
    // still decodes.
    std::optional<std::string> activity_kind;
    std::optional<std::string> activity_title;
    std::optional<std::string> activity_ref;
    std::optional<std::int64_t> activity_note_id;
    // Three states: NULL stays apart from false, so test for a value before reading the flag.
    std::optional<bool> activity_local;
    OptTime activity_at;
};
PAGELARK_RECORD(LoginSessionRow, id, user_id, sid_hash, device, ip, created_at, last_active_at, revoked_at,
                activity_kind, activity_title, activity_ref, activity_note_id, activity_local, activity_at)

// The column list every notes query selects.
inline constexpr std::string_view kNoteColumns =
    "id, user_id, title, content, category, tags, is_pinned, importance, icon, created_at, "
    "updated_at, deleted_at, archived_at, source_note_id, is_locked, client_ref, properties, "
    "source_url, read_status, origin, process_status, cover_url, source_status, "
    "source_checked_at, source_ok_at, source_new_url, collect_folder";

// Holds the columns of kNoteColumns as stored, with NULLs intact; defaults are applied only in
// note_out_from_row. Code that works on the row itself must handle a missing content, category,
// tags or is_pinned. Of these members, user_id, source_note_id and client_ref do not reach
// NoteOut.
struct NoteRow {
    std::int64_t id = 0;
    // Can be NULL, unlike the user_id of sessions, attachments and feedback, so an ownership check
    // has to test for a value first.
    std::optional<std::int64_t> user_id;
    std::string title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::string> tags;
    // NULL is kept here and turns into false only in NoteOut.
    std::optional<bool> is_pinned;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    OptTime created_at;
    OptTime updated_at;
    OptTime deleted_at;
    OptTime archived_at;
    std::optional<std::int64_t> source_note_id;
    bool is_locked = false;
    std::optional<std::string> client_ref;
    std::optional<std::string> properties;  // a JSON object as text
    std::optional<std::string> source_url;
    std::string read_status;
    std::string origin;
    std::string process_status;
    std::optional<std::string> cover_url;
    std::string source_status;
    OptTime source_checked_at;
    OptTime source_ok_at;
    std::optional<std::string> source_new_url;
    // Both NULL and "" mean no folder once the row becomes a NoteOut, but the two remain distinct
    // here.
    std::optional<std::string> collect_folder;
};
PAGELARK_RECORD(NoteRow, id, user_id, title, content, category, tags, is_pinned, importance, icon, created_at,
                updated_at, deleted_at, archived_at, source_note_id, is_locked, client_ref, properties,
                source_url, read_status, origin, process_status, cover_url, source_status, source_checked_at,
                source_ok_at, source_new_url, collect_folder)

inline constexpr std::string_view kEnglishLessonColumns =
    "id, scene, level, CAST(content AS CHAR) AS content, CAST(learned AS CHAR) AS learned, "
    "created_at";

// Matches kEnglishLessonColumns, whose aliases matter: CAST(content AS CHAR) alone would come back
// under the expression's own name, and decoding looks for content and learned.
struct EnglishLessonRow {
    std::int64_t id = 0;
    std::string scene;
    std::string level;
    // Arrives as text because the query casts the column to CHAR; so does learned.
    std::string content;
    std::string learned;
    OptTime created_at;
};
PAGELARK_RECORD(EnglishLessonRow, id, scene, level, content, learned, created_at)

struct NoteAttachmentRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    // NULL for an attachment that belongs to no note, so a join on this column must allow for such
    // rows.
    std::optional<std::int64_t> note_id;
    std::string rel_path;
    std::string original_name;  // NULL in old rows reads as ""
    std::string ext;
    std::string mime_type;
    // Wider than the size of UploadedImageRow, which is 32 bits and may be NULL; the two do not
    // convert freely.
    std::int64_t size = 0;
    OptTime created_at;
};
PAGELARK_RECORD(NoteAttachmentRow, id, user_id, note_id, rel_path, original_name, ext, mime_type, size,
                created_at)

struct SourceSnapshotRow {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::string url;
    std::string content;
    std::optional<std::string> meta;
    std::string content_hash;
    std::int32_t version = 0;
    bool is_current = false;
    OptTime created_at;
};
PAGELARK_RECORD(SourceSnapshotRow, id, note_id, url, content, meta, content_hash, version, is_current,
                created_at)

struct FeedbackRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string content;
    std::string category;
    std::string status;
    std::optional<std::string> admin_reply;
    OptTime replied_at;
    bool pinned = false;
    // A single text as stored, despite the plural name; it is not split into a list by decoding.
    std::optional<std::string> image_urls;
    std::optional<std::string> env_info;
    std::optional<std::string> roadmap_stage;
    std::optional<std::string> roadmap_note;
    OptTime roadmap_updated_at;
    // NULL when the entry is not merged into another; otherwise the id of that other entry.
    std::optional<std::int64_t> merged_into_id;
    OptTime merged_at;
    OptTime created_at;
};
PAGELARK_RECORD(FeedbackRow, id, user_id, content, category, status, admin_reply, replied_at, pinned,
                image_urls, env_info, roadmap_stage, roadmap_note, roadmap_updated_at, merged_into_id,
                merged_at, created_at)

struct FeedbackListRow {
    // The query returns one flat row, while this struct nests a whole FeedbackRow inside it.
    // Decoding therefore goes through from_row, which reads the nested record and the three extra
    // columns from the same row.
    FeedbackRow feedback;
    // Optional like username, which lets both go straight to display_name, where missing names
    // have a fallback.
    std::optional<std::string> nickname;
    std::optional<std::string> username;
    // Not a column of FeedbackRow: the query has to supply a value under the name like_count.
    std::int64_t like_count = 0;
    static FeedbackListRow from_row(const Row& r);
};

// A narrow form of FeedbackRow for queries that select just these three columns.
struct MergedFeedbackRow {
    std::int64_t id = 0;
    std::string content;
    std::string status;
};
PAGELARK_RECORD(MergedFeedbackRow, id, content, status)

struct HabitPlanVersionRow {
    std::int64_t id = 0;
    // A text id, unlike the integer ids of the other records.
    std::string habit_id;
    // A calendar date with no time of day. The braces zero it, and since month 0 is no month, ok()
    // is false until a date has been read.
    std::chrono::year_month_day effective_from{};
    std::string kind;
    double target = 0;
    std::optional<std::string> unit;
    std::string plan_type;
    std::optional<std::string> weekdays;
    std::optional<std::string> pauses;
};
PAGELARK_RECORD(HabitPlanVersionRow, id, habit_id, effective_from, kind, target, unit, plan_type, weekdays,
                pauses)

struct NoteTitleRow {
    // Two columns only, so looking up titles need not carry each note's content along.
    std::int64_t id = 0;
    std::string title;
};
PAGELARK_RECORD(NoteTitleRow, id, title)

struct WritingTermRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string term;
    std::optional<std::string> alternatives;
    std::optional<std::string> note;
    bool enabled = false;
    std::optional<std::string> ignored_notes;
    OptTime created_at;
    OptTime updated_at;
};
PAGELARK_RECORD(WritingTermRow, id, user_id, term, alternatives, note, enabled, ignored_notes, created_at,
                updated_at)

struct UploadedImageRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string filename;
    std::optional<std::string> path;
    std::string purpose;
    std::optional<std::string> original_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> content_hash;
    // NULL means the size is not known, and the same holds for width and height. Using value_or(0)
    // would make an unknown measure look like an empty image.
    std::optional<std::int32_t> size;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    OptTime created_at;
};
PAGELARK_RECORD(UploadedImageRow, id, user_id, filename, path, purpose, original_name, mime_type,
                content_hash, size, width, height, created_at)

inline constexpr std::string_view kBookSourceColumns =
    "id, name, url, group_name, `type`, enabled, supported, unsupported_reason, json, sort, "
    "fail_streak, health, last_error, last_ok_at, auto_disabled, explore_count";

// Holds the columns of kBookSourceColumns. The id is 32 bits wide here, while the other row
// records use 64.
struct BookSourceRow {
    std::int32_t id = 0;
    std::string name;
    std::string url;
    std::optional<std::string> group_name;
    // The backquotes around this name in the column list are SQL quoting and not part of the name,
    // so the member is plainly type.
    std::optional<std::string> type;
    bool enabled = false;
    bool supported = false;
    std::optional<std::string> unsupported_reason;
    std::string json;
    std::optional<std::int32_t> sort;
    std::int32_t fail_streak = 0;
    std::optional<std::string> health;
    std::optional<std::string> last_error;
    OptTime last_ok_at;
    // An integer rather than a bool, so a value such as 2 survives decoding and should not be
    // compared with true.
    std::int32_t auto_disabled = 0;
    std::int32_t explore_count = 0;
};
PAGELARK_RECORD(BookSourceRow, id, name, url, group_name, type, enabled, supported, unsupported_reason, json,
                sort, fail_streak, health, last_error, last_ok_at, auto_disabled, explore_count)

// ---- client-facing records ----

struct UserOut {
    // The order of members is visible to clients, since write_user_out writes them as declared.
    // Keep the struct and its record line in the same order when adding one.
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    bool email_verified = false;
    // Worked out by user_out_from_row and not stored in the users table. A UserOut built in
    // another way keeps false unless the caller sets it.
    bool is_admin = false;
    std::int32_t points = 0;
    std::optional<std::string> bio;
    bool totp_enabled = false;
    // Missing when the row's time is NULL.
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
};
PAGELARK_RECORD(UserOut, id, username, nickname, avatar_url, email, email_verified, is_admin, points, bio,
                totp_enabled, created_at)

// The user as clients see it; is_admin compares the name byte for byte
// with the configured administrator account.
UserOut user_out_from_row(const UserRow& row, std::string_view admin_username);
// Direct writer: compact JSON, members in declared order.
void write_user_out(const UserOut& u, std::string& out);
std::string user_out_json(const UserOut& u);

// A bare {"message": ...} answer.
struct MessageOut {
    std::string message;
};
PAGELARK_RECORD(MessageOut, message)

struct NoteCategoryRef {
    // Written as name, color by write_note_out but as color, name by the sorted forms.
    std::string name;
    std::string color;
};
PAGELARK_RECORD(NoteCategoryRef, name, color)

struct CollabMemberOut {
    std::int64_t user_id = 0;
    // A finished text supplied by the caller; note_out_from_row moves the list in without looking
    // at its members.
    std::string display_name;
    std::string permission;
};
PAGELARK_RECORD(CollabMemberOut, user_id, display_name, permission)

struct NoteOut {
    // Combines a NoteRow with three things the row does not hold: categories, is_public and
    // collab_members, which the caller passes to note_out_from_row. Times are already text here,
    // and the null rules have been applied, so the writers need no further decisions about them.
    std::int64_t id = 0;
    std::string title;
    std::string content;
    // The default name is filled in only from a row; a NoteOut built by hand starts with "".
    std::string category;
    std::string tags;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    // An empty list when the note has none, unlike the optional members, which can be absent.
    std::vector<NoteCategoryRef> categories;
    bool is_public = false;
    bool is_locked = false;
    std::optional<std::string> deleted_at;
    std::optional<std::string> archived_at;
    std::optional<PyValue> properties;  // always an object when present
    std::optional<std::string> source_url;
    std::optional<std::string> cover_url;
    std::string read_status;
    std::string origin;
    std::string process_status;
    std::string source_status;
    std::optional<std::string> source_checked_at;
    std::optional<std::string> source_ok_at;
    std::optional<std::string> source_new_url;
    std::optional<std::string> collect_folder;
    std::vector<CollabMemberOut> collab_members;
};
// As in UserOut, this order shows in write_note_out, while the sorted forms do not depend on it.
PAGELARK_RECORD(NoteOut, id, title, content, category, tags, is_pinned, importance, icon, created_at, updated_at,
                categories, is_public, is_locked, deleted_at, archived_at, properties, source_url, cover_url,
                read_status, origin, process_status, source_status, source_checked_at, source_ok_at,
                source_new_url, collect_folder, collab_members)

// The note's JSON form from its row: NULL content/tags become "", NULL
// category "默认分类", NULL is_pinned false; properties kept only when they
// parse as a JSON object (members in ascending key order); an empty
// collect_folder becomes null. Never fails.
NoteOut note_out_from_row(const NoteRow& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members);
// The same, taking the row's texts over instead of copying them.
NoteOut note_out_from_row(NoteRow&& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members);

// The properties text as NoteOut keeps it: an object, or none.
std::optional<PyValue> parse_note_properties(const std::optional<std::string>& text);

// Direct writer: compact JSON, members in declared order.
void write_note_out(const NoteOut& n, std::string& out);
// Its text differs from that of write_note_out_sorted for the same note, because the keys stand in
// another order. Do not compare or hash one against the other.
std::string note_out_json(const NoteOut& n);
// As a JSON value to embed or store: members in ascending key order.
PyValue note_out_to_py_value(const NoteOut& n);
// The compact text of note_out_to_py_value(n), written without building the value.
void write_note_out_sorted(const NoteOut& n, std::string& out);
// Writes into a sink the caller already has, so a note can become part of a larger answer without
// a string of its own. The string overload wraps its target in a sink and calls this one.
void write_note_out_sorted(const NoteOut& n, JsonSink& out);

// The name under which a user is shown to others: the nickname when not
// empty, else the username with an 11-digit number masked, else "用户".
std::string display_name(const std::optional<std::string>& nickname,
                         const std::optional<std::string>& username);

// "%Y-%m-%dT%H:%M:%S" of an optional wall time.
std::optional<std::string> format_opt_datetime(const OptTime& t);

}  // namespace pagelark::db
