#pragma once
// Row records of the tables that several areas read, each decoded by
// column name (BookSourceRow by position) with `static T from_row(const Row&)`,
// so `co_await db.fetch_all<NoteRow>(sql, ...)` works directly. Also the two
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

struct UserRow {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::string password_hash;
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    bool email_verified = false;
    std::int32_t points = 0;
    std::optional<std::string> invite_code;
    std::optional<std::int64_t> invited_by;
    std::optional<std::string> bio;
    std::optional<std::string> totp_secret;
    bool totp_enabled = false;
    std::int32_t token_version = 0;
    OptTime created_at;
    OptTime updated_at;
    static UserRow from_row(const Row& r);
};

struct LoginSessionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string sid_hash;
    std::optional<std::string> device;
    std::optional<std::string> ip;
    OptTime created_at;
    OptTime last_active_at;
    OptTime revoked_at;
    std::optional<std::string> activity_kind;
    std::optional<std::string> activity_title;
    std::optional<std::string> activity_ref;
    std::optional<std::int64_t> activity_note_id;
    std::optional<bool> activity_local;
    OptTime activity_at;
    static LoginSessionRow from_row(const Row& r);
};

// The column list every notes query selects.
inline constexpr std::string_view kNoteColumns =
    "id, user_id, title, content, category, tags, is_pinned, importance, icon, created_at, "
    "updated_at, deleted_at, archived_at, source_note_id, is_locked, client_ref, properties, "
    "source_url, read_status, origin, process_status, cover_url, source_status, "
    "source_checked_at, source_ok_at, source_new_url, collect_folder";

struct NoteRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::string> tags;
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
    std::optional<std::string> collect_folder;
    static NoteRow from_row(const Row& r);
};

inline constexpr std::string_view kWordColumns =
    "id, user_id, word, phonetic, definition, example, example_translation, example_note_id, "
    "example_source_id, ai_fields, example_generated, source, language, book_key, note_id, "
    "context, remark, easiness, `interval`, repetitions, due, lapses, suspended_at, "
    "last_review_at, first_reviewed_on, created_at";

struct WordRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string word;
    std::optional<std::string> phonetic;
    std::optional<std::string> definition;
    std::optional<std::string> example;
    std::optional<std::string> example_translation;
    std::optional<std::int64_t> example_note_id;
    std::optional<std::int64_t> example_source_id;
    std::optional<std::string> ai_fields;
    bool example_generated = false;
    std::string source;
    std::optional<std::string> language;
    std::optional<std::string> book_key;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
    std::optional<std::string> remark;
    float easiness = 0;
    std::int32_t interval = 0;  // days
    std::int32_t repetitions = 0;
    std::string due;  // "%Y-%m-%d"
    std::int32_t lapses = 0;
    OptTime suspended_at;
    OptTime last_review_at;
    std::optional<std::string> first_reviewed_on;
    OptTime created_at;
    static WordRow from_row(const Row& r);
};

inline constexpr std::string_view kEnglishLessonColumns =
    "id, scene, level, CAST(content AS CHAR) AS content, CAST(learned AS CHAR) AS learned, "
    "created_at";

struct EnglishLessonRow {
    std::int64_t id = 0;
    std::string scene;
    std::string level;
    std::string content;
    std::string learned;
    OptTime created_at;
    static EnglishLessonRow from_row(const Row& r);
};

struct NoteAttachmentRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> note_id;
    std::string rel_path;
    std::string original_name;  // NULL in old rows reads as ""
    std::string ext;
    std::string mime_type;
    std::int64_t size = 0;
    OptTime created_at;
    static NoteAttachmentRow from_row(const Row& r);
};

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
    static SourceSnapshotRow from_row(const Row& r);
};

struct ReadingQuestionRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page;
    std::optional<std::string> chapter;
    std::optional<std::string> quote;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> sentence;
    std::optional<std::string> note_title;
    std::string question;
    std::string status;
    OptTime resolved_at;
    std::optional<std::int64_t> export_note_id;
    std::optional<std::string> card_due;
    float card_easiness = 0;
    std::int32_t card_interval = 0;
    std::int32_t card_repetitions = 0;
    std::int32_t card_lapses = 0;
    OptTime card_last_review_at;
    OptTime created_at;
    static ReadingQuestionRow from_row(const Row& r);
};

struct ReadingQuestionTitledRow {
    ReadingQuestionRow question;
    std::optional<std::string> title;
    static ReadingQuestionTitledRow from_row(const Row& r);
};

struct TopicRelationRow {
    std::int64_t id = 0;
    std::int64_t from_item_id = 0;
    std::int64_t to_item_id = 0;
    std::string relation;
    std::optional<std::string> note;
    OptTime created_at;
    static TopicRelationRow from_row(const Row& r);
};

struct ReadingWordRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page;
    std::string word;
    std::optional<std::string> context;
    std::optional<std::string> translation;
    OptTime created_at;
    static ReadingWordRow from_row(const Row& r);
};

struct ReadingWordTitledRow {
    ReadingWordRow word;
    std::optional<std::string> title;
    static ReadingWordTitledRow from_row(const Row& r);
};

struct WordBriefRow {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> definition;
    std::optional<std::string> phonetic;
    OptTime suspended_at;
    static WordBriefRow from_row(const Row& r);
};

struct FeedbackRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string content;
    std::string category;
    std::string status;
    std::optional<std::string> admin_reply;
    OptTime replied_at;
    bool pinned = false;
    std::optional<std::string> image_urls;
    std::optional<std::string> env_info;
    std::optional<std::string> roadmap_stage;
    std::optional<std::string> roadmap_note;
    OptTime roadmap_updated_at;
    std::optional<std::int64_t> merged_into_id;
    OptTime merged_at;
    OptTime created_at;
    static FeedbackRow from_row(const Row& r);
};

struct FeedbackListRow {
    FeedbackRow feedback;
    std::optional<std::string> nickname;
    std::optional<std::string> username;
    std::int64_t like_count = 0;
    static FeedbackListRow from_row(const Row& r);
};

struct MergedFeedbackRow {
    std::int64_t id = 0;
    std::string content;
    std::string status;
    static MergedFeedbackRow from_row(const Row& r);
};

struct HabitPlanVersionRow {
    std::int64_t id = 0;
    std::string habit_id;
    std::chrono::year_month_day effective_from{};
    std::string kind;
    double target = 0;
    std::optional<std::string> unit;
    std::string plan_type;
    std::optional<std::string> weekdays;
    std::optional<std::string> pauses;
    static HabitPlanVersionRow from_row(const Row& r);
};

struct NoteTitleRow {
    std::int64_t id = 0;
    std::string title;
    static NoteTitleRow from_row(const Row& r);
};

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
    static WritingTermRow from_row(const Row& r);
};

struct UploadedImageRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string filename;
    std::optional<std::string> path;
    std::string purpose;
    std::optional<std::string> original_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> content_hash;
    std::optional<std::int32_t> size;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    OptTime created_at;
    static UploadedImageRow from_row(const Row& r);
};

inline constexpr std::string_view kBookSourceColumns =
    "id, name, url, group_name, `type`, enabled, supported, unsupported_reason, json, sort, "
    "fail_streak, health, last_error, last_ok_at, auto_disabled, explore_count";

// Read by position (columns 0 to 15 of kBookSourceColumns).
struct BookSourceRow {
    std::int32_t id = 0;
    std::string name;
    std::string url;
    std::optional<std::string> group_name;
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
    std::int32_t auto_disabled = 0;
    std::int32_t explore_count = 0;
    static BookSourceRow from_row(const Row& r);
};

// ---- client-facing records ----

struct UserOut {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    bool email_verified = false;
    bool is_admin = false;
    std::int32_t points = 0;
    std::optional<std::string> bio;
    bool totp_enabled = false;
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
};

// The user as clients see it; is_admin compares the name byte for byte
// with the configured administrator account.
UserOut user_out_from_row(const UserRow& row, std::string_view admin_username);
// Direct writer: compact JSON, members in declaration order.
void write_user_out(const UserOut& u, std::string& out);
std::string user_out_json(const UserOut& u);

struct NoteCategoryRef {
    std::string name;
    std::string color;
};

struct CollabMemberOut {
    std::int64_t user_id = 0;
    std::string display_name;
    std::string permission;
};

struct NoteOut {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::string category;
    std::string tags;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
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

// Direct writer: compact JSON, members in declaration order.
void write_note_out(const NoteOut& n, std::string& out);
std::string note_out_json(const NoteOut& n);
// As a JSON value to embed or store: members in ascending key order.
PyValue note_out_to_py_value(const NoteOut& n);
// The compact text of note_out_to_py_value(n), written without building the value.
void write_note_out_sorted(const NoteOut& n, std::string& out);

// The name under which a user is shown to others: the nickname when not
// empty, else the username with an 11-digit number masked, else "用户".
std::string display_name(const std::optional<std::string>& nickname,
                         const std::optional<std::string>& username);

// "%Y-%m-%dT%H:%M:%S" of an optional wall time.
std::optional<std::string> format_opt_datetime(const OptTime& t);

}  // namespace pagelark::db
