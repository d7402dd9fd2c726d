// The caller (who asks) and a path id (whom or what the request is about)
// reach a service as two types, so a route line that hands them over the
// other way round, or the caller where the path id belongs, does not bind.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "routers/route_kit.hpp"
#include "services/admin/admin_users.hpp"
#include "services/sharing/plaza.hpp"
#include "services/sharing/share_records.hpp"
#include "services/snippets/snippets.hpp"
#include "services/wordbook/word_edits.hpp"

namespace pagelark::routers {
namespace {

namespace plaza = services::sharing;
namespace admin_svc = services::admin;

template <class... Parts>
concept Binds = requires(Parts... parts) { calls(parts...); };

using UserId = UserIdInput;
using UserPathIn = IdFromPath<pagelark::UserId>;
using Json = JsonAnswer;
using Py = PyAnswer;
using PlazaQueryIn = QueryInput<plaza::PlazaQuery>;

// The route lines as the routers write them bind...
static_assert(Binds<decltype(&plaza::get_plaza_user), UserId, UserPathIn, Json>);
static_assert(Binds<decltype(&plaza::toggle_follow), UserId, UserPathIn, Json>);
static_assert(Binds<decltype(&plaza::list_plaza_user_notes), UserId, UserPathIn, PlazaQueryIn, Json>);
static_assert(Binds<decltype(&admin_svc::admin_user_profile), UserPathIn, Py>);

// ...and the same lines with the caller and the path id swapped do not.
static_assert(!Binds<decltype(&plaza::get_plaza_user), UserPathIn, UserId, Json>);
static_assert(!Binds<decltype(&plaza::toggle_follow), UserPathIn, UserId, Json>);
static_assert(!Binds<decltype(&plaza::list_plaza_user_notes), UserPathIn, UserId, PlazaQueryIn, Json>);
// The caller where the route's subject belongs (an administrator reading
// their own profile instead of the one in the path).
static_assert(!Binds<decltype(&admin_svc::admin_user_profile), UserId, Py>);
// Both ids of one kind in both places.
static_assert(!Binds<decltype(&plaza::get_plaza_user), UserId, UserId, Json>);
static_assert(!Binds<decltype(&plaza::get_plaza_user), UserPathIn, UserPathIn, Json>);

// Nor does a direct call, nor does a bare number stand for either.
static_assert(std::is_invocable_v<decltype(plaza::get_plaza_user), Process&, CallerId, pagelark::UserId>);
static_assert(!std::is_invocable_v<decltype(plaza::get_plaza_user), Process&, pagelark::UserId, CallerId>);
static_assert(!std::is_invocable_v<decltype(plaza::get_plaza_user), Process&, std::int64_t, std::int64_t>);
static_assert(!std::is_convertible_v<pagelark::UserId, CallerId> && !std::is_convertible_v<CallerId, pagelark::UserId>);
static_assert(!std::is_convertible_v<std::int64_t, CallerId> && !std::is_convertible_v<std::int64_t, pagelark::UserId>);
static_assert(!std::is_convertible_v<NoteId, pagelark::UserId> && !std::is_convertible_v<NoteId, CommentId>);
// Where the caller and another user are alike, both stand for a user, and
// nothing else does.
static_assert(std::is_convertible_v<CallerId, AnyUserId> && std::is_convertible_v<pagelark::UserId, AnyUserId>);
static_assert(!std::is_convertible_v<std::int64_t, AnyUserId> && !std::is_convertible_v<NoteId, AnyUserId>);
// The inputs in the Python dialect give their values to the same check: a
// path id of another kind, or the body where the path id belongs, does not bind.
namespace words = services::wordbook;
using WordPathPy = PyPathIdInput<WordId>;
using SenseBodyPy = PyBodyInput<words::SenseCreateIn>;
static_assert(Binds<decltype(&words::add_word_sense), UserId, WordPathPy, SenseBodyPy, Json>);
static_assert(!Binds<decltype(&words::add_word_sense), UserId, PyPathIdInput<NoteId>, SenseBodyPy, Json>);
static_assert(!Binds<decltype(&words::add_word_sense), UserId, SenseBodyPy, WordPathPy, Json>);
static_assert(!Binds<decltype(&words::add_word_sense), UserId, WordPathPy, PyBodyInput<words::SplitApplyIn>, Json>);

// A path id is read as the kind of thing it names: there is no kindless one.
template <class Name>
concept ReadsAKindlessId = requires(Name name) { path_id(name); };
static_assert(!ReadsAKindlessId<std::string_view>);
// The owner checks that hand-written handlers call take the typed pair too.
static_assert(std::is_invocable_v<decltype(services::sharing::require_owned_note), Process&, CallerId, NoteId>);
static_assert(!std::is_invocable_v<decltype(services::sharing::require_owned_note), Process&, NoteId, CallerId>);
static_assert(!std::is_invocable_v<decltype(services::sharing::fetch_note_share), Process&, NoteId, CallerId>);
static_assert(!std::is_invocable_v<decltype(services::update_snippet), Process&, SnippetId, CallerId,
                                  services::SnippetUpdate>);

// Each input reads its own side of the request: the caller from the sign-in,
// the path id from the path, whichever access level the route has.
TEST(RouteInputs, CallerFromTheSignInIdFromThePath) {
    http::Request req;
    req.params.emplace("user_id", "42");
    AuthUser who;
    who.user.id = 7;
    AdminUser admin_who{who};

    EXPECT_EQ(user_id(req, who).value, 7);
    EXPECT_EQ(user_id(req, admin_who).value, 7);
    EXPECT_EQ(path_id<pagelark::UserId>("user_id")(req, who).value, 42);
    EXPECT_EQ(path_id<pagelark::UserId>("user_id")(req, admin_who).value, 42);
    EXPECT_EQ(path_id<pagelark::UserId>("user_id")(req).value, 42);
}

// What a path id segment reads as, or the 400 text it is refused with: one
// reader serves the routes of one id and those of two.
std::string read_path_id_text(const http::Request& req) {
    try {
        return std::to_string(path_id<NoteId>("id")(req).value);
    } catch (const http::RejectResponse& r) {
        return std::to_string(r.response.status) + " " + *r.response.body_text();
    }
}

TEST(RouteInputs, PathSegmentReadsSignedDecimalsAndRefusesTheRest) {
    struct Case {
        const char* segment;
        std::string want;
    };
    const Case cases[] = {
        {"42", "42"},
        {"+42", "42"},
        {"-7", "-7"},
        {"0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "400 Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
        {"+-7", "400 Invalid URL: Cannot parse `+-7` to a `i64`"},
        {"++7", "400 Invalid URL: Cannot parse `++7` to a `i64`"},
        {"+", "400 Invalid URL: Cannot parse `+` to a `i64`"},
        {"", "400 Invalid URL: Cannot parse `` to a `i64`"},
        {" 7", "400 Invalid URL: Cannot parse ` 7` to a `i64`"},
        {"7x", "400 Invalid URL: Cannot parse `7x` to a `i64`"},
        {"1.0", "400 Invalid URL: Cannot parse `1.0` to a `i64`"},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.params.emplace("id", c.segment);
        EXPECT_EQ(read_path_id_text(req), c.want) << "segment: " << c.segment;
    }
}

TEST(RouteInputs, TwoPathSegmentsNameTheOneThatFails) {
    http::Request req;
    req.params.emplace("note_id", "+5");
    req.params.emplace("version_id", "-6");
    auto [note, version] = path_ids<NoteId, VersionId>(req, "note_id", "version_id");
    EXPECT_EQ(note.value, 5);
    EXPECT_EQ(version.value, -6);

    struct Case {
        const char* note;
        const char* version;
        const char* want;
    };
    const Case cases[] = {
        {"abc", "1", "Invalid URL: Cannot parse value at index 0 with value `abc` to a `i64`"},
        {"1", "+-2", "Invalid URL: Cannot parse value at index 1 with value `+-2` to a `i64`"},
        {"x", "y", "Invalid URL: Cannot parse value at index 0 with value `x` to a `i64`"},
    };
    for (const auto& c : cases) {
        http::Request bad;
        bad.params.emplace("note_id", c.note);
        bad.params.emplace("version_id", c.version);
        try {
            path_ids<NoteId, VersionId>(bad, "note_id", "version_id");
            ADD_FAILURE() << "accepted " << c.note << "/" << c.version;
        } catch (const http::RejectResponse& r) {
            EXPECT_EQ(r.response.status, 400);
            EXPECT_EQ(*r.response.body_text(), c.want);
        }
    }
}

}  // namespace
}  // namespace pagelark::routers
