// The caller (who asks) and a path id (whom or what the request is about)
// reach a service as two types, so a route line that hands them over the
// other way round, or the caller where the path id belongs, does not bind.
#include <gtest/gtest.h>

#include <type_traits>

#include "routers/route_kit.hpp"
#include "services/admin/admin_users.hpp"
#include "services/sharing/plaza.hpp"

namespace pagelark::routers {
namespace {

namespace plaza = services::sharing;
namespace admin_svc = services::admin;

template <class... Parts>
concept Binds = requires(Parts... parts) { calls(parts...); };

using UserId = UserIdInput;
using PathIdIn = PathIdInput;
using Json = JsonAnswer;
using Text = TextAnswer;
using PlazaQueryIn = QueryInput<plaza::PlazaQuery>;

// The route lines as the routers write them bind...
static_assert(Binds<decltype(&plaza::get_plaza_user), UserId, PathIdIn, Json>);
static_assert(Binds<decltype(&plaza::toggle_follow), UserId, PathIdIn, Json>);
static_assert(Binds<decltype(&plaza::list_plaza_user_notes), UserId, PathIdIn, PlazaQueryIn, Json>);
static_assert(Binds<decltype(&admin_svc::admin_user_profile_json), PathIdIn, Text>);

// ...and the same lines with the caller and the path id swapped do not.
static_assert(!Binds<decltype(&plaza::get_plaza_user), PathIdIn, UserId, Json>);
static_assert(!Binds<decltype(&plaza::toggle_follow), PathIdIn, UserId, Json>);
static_assert(!Binds<decltype(&plaza::list_plaza_user_notes), PathIdIn, UserId, PlazaQueryIn, Json>);
// The caller where the route's subject belongs (an administrator reading
// their own profile instead of the one in the path).
static_assert(!Binds<decltype(&admin_svc::admin_user_profile_json), UserId, Text>);
// Both ids of one kind in both places.
static_assert(!Binds<decltype(&plaza::get_plaza_user), UserId, UserId, Json>);
static_assert(!Binds<decltype(&plaza::get_plaza_user), PathIdIn, PathIdIn, Json>);

// Nor does a direct call, nor does a bare number stand for either.
static_assert(std::is_invocable_v<decltype(plaza::get_plaza_user), AppState&, CallerId, PathId>);
static_assert(!std::is_invocable_v<decltype(plaza::get_plaza_user), AppState&, PathId, CallerId>);
static_assert(!std::is_invocable_v<decltype(plaza::get_plaza_user), AppState&, std::int64_t, std::int64_t>);
static_assert(!std::is_convertible_v<PathId, CallerId> && !std::is_convertible_v<CallerId, PathId>);
static_assert(!std::is_convertible_v<std::int64_t, CallerId> && !std::is_convertible_v<std::int64_t, PathId>);

// Each input reads its own side of the request: the caller from the sign-in,
// the path id from the path, whichever access level the route has.
TEST(RouteInputs, CallerFromTheSignInPathIdFromThePath) {
    http::Request req;
    req.params.emplace("user_id", "42");
    AuthUser who;
    who.user.id = 7;
    AdminUser admin_who{who};

    EXPECT_EQ(user_id(req, who).value, 7);
    EXPECT_EQ(user_id(req, admin_who).value, 7);
    EXPECT_EQ(path_id("user_id")(req, who).value, 42);
    EXPECT_EQ(path_id("user_id")(req, admin_who).value, 42);
    EXPECT_EQ(path_id("user_id")(req).value, 42);
}

}  // namespace
}  // namespace pagelark::routers
