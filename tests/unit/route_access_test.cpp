// A route registers only with its access said: a bare handler, even one that
// is an http::Handler already, does not bind, and a late route's handler is
// given the caller only past the check; nothing in the server's sources binds
// one otherwise.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "routers/route_kit.hpp"
#include "support/source_scan.hpp"

namespace pagelark::routers {
namespace {

using http::Access;
using http::Handler;
using http::RouteHandler;
using http::Router;

template <class H>
concept Registers = requires(Router& r, H h) { r.get("/x", std::move(h)); };

inline constexpr auto bare = [](Request&) -> Task<Response> { co_return Response::empty(204); };
inline constexpr auto for_caller = [](AppState&, Request&, const AuthUser&) -> Task<Response> {
    co_return Response::empty(204);
};

static_assert(!Registers<decltype(bare)>);
static_assert(!Registers<Handler>);
static_assert(!Registers<const Handler&>);
static_assert(!std::is_convertible_v<Handler, RouteHandler>);
static_assert(!std::is_convertible_v<decltype(bare), RouteHandler>);

static_assert(Registers<RouteHandler>);
static_assert(requires(Router& r) { r.get("/x", http::open_handler(bare)); });
static_assert(requires(Router& r, StatePtr s) { r.get("/x", signed_in(s, for_caller)); });
// Only the kit makes a handler with an access: one made by hand would get
// the router's sign-in check alone, never the wrapper's own (the
// administrator's, a late route's).
template <class... A>
concept MadeByHand = requires(A... a) { RouteHandler(a...); } || requires(A... a) { RouteHandler{a...}; };
static_assert(!MadeByHand<Access, Handler>);
static_assert(!MadeByHand<Access, decltype(bare)>);
static_assert(!MadeByHand<>);

// A handler that needs no area's holder takes the Process part of the state,
// under the same wrappers and so the same checks.
inline constexpr auto process_caller = [](Process&, Request&, const AuthUser&) -> Task<Response> {
    co_return Response::empty(204);
};
inline constexpr auto process_admin = [](Process&, Request&, const AdminUser&) -> Task<Response> {
    co_return Response::empty(204);
};
static_assert(requires(Router& r, StatePtr s) { r.get("/x", signed_in(s, process_caller)); });
static_assert(requires(Router& r, StatePtr s) { r.get("/x", admin(s, process_admin)); });
static_assert(!Registers<decltype(process_caller)>);
// An administrator's handler is no signed-in user's, whichever state it takes.
template <class Fn>
concept SignedInTakes = requires(StatePtr s, Fn fn) { signed_in(s, fn); };
static_assert(!SignedInTakes<decltype(process_admin)>);

// signed_in_late(state, first, fn): fn takes the caller, then what first gave.
template <class First, class Fn>
concept BindsLate = requires(StatePtr s, First first, Fn fn) { signed_in_late(s, first, fn); };
template <class First, class Fn>
concept BindsAdminLate = requires(StatePtr s, First first, Fn fn) { admin_late(s, first, fn); };

inline constexpr auto decode = [](const Request&) { return 7; };
inline constexpr auto decode_counted = [](AppState&, Request&) { return 7; };
inline constexpr auto late_user = [](AppState&, Request&, const AuthUser&, int) -> Task<Response> {
    co_return Response::empty(204);
};
inline constexpr auto late_process_user = [](Process&, Request&, const AuthUser&, int) -> Task<Response> {
    co_return Response::empty(204);
};
inline constexpr auto decode_process = [](Process&, Request&) { return 7; };
inline constexpr auto late_admin = [](AppState&, Request&, const AdminUser&, int) -> Task<Response> {
    co_return Response::empty(204);
};
// Without the caller: nothing would have checked it.
inline constexpr auto late_no_caller = [](AppState&, Request&, int) -> Task<Response> {
    co_return Response::empty(204);
};

static_assert(BindsLate<decltype(decode), decltype(late_user)>);
static_assert(BindsLate<decltype(decode_counted), decltype(late_user)>);
static_assert(BindsAdminLate<decltype(decode), decltype(late_admin)>);
static_assert(BindsLate<decltype(decode_process), decltype(late_process_user)>);
static_assert(!BindsLate<decltype(decode), decltype(late_no_caller)>);
static_assert(!BindsLate<decltype(decode), decltype(for_caller)>);
// A signed-in user is no administrator.
static_assert(!BindsAdminLate<decltype(decode), decltype(late_user)>);

TEST(RouteAccess, EachWrapperSaysItsAccess) {
    const StatePtr none;
    EXPECT_EQ(http::open_handler(bare).access(), Access::open);
    EXPECT_EQ(signed_in(none, for_caller).access(), Access::signed_in);
    EXPECT_EQ(signed_in(none, process_caller).access(), Access::signed_in);
    EXPECT_EQ(admin(none, process_admin).access(), Access::admin);
    EXPECT_EQ(signed_in_late(none, decode, late_user).access(), Access::late_sign_in);
    EXPECT_EQ(admin_late(none, decode, late_admin).access(), Access::late_admin);
}

// The kit's binder makes a handler with any access, checked or not. Only the
// kit and the HTTP layer's own test support (tests/support/bound_route.hpp,
// which defines the test friend) reach it: a server source that names the
// binder or defines one of its friends could bind an administrator's route
// with no check, and compiles, so this reads the sources for one.
TEST(RouteAccess, OnlyTheKitReachesTheBinderInTheServersSources) {
    const auto scan = test::names_out_of_place(
        {
            {"RouteBinder", {"http/router.hpp", "routers/route_kit.hpp", "routers/route_kit.cpp"}},
            {"KitBinding", {"routers/route_kit.hpp", "routers/route_kit.cpp"}},
            {"TestBinding", {}},
        },
        // The one mention of the test friend: the binder's declaration of it.
        [](const std::string& file, const std::string& line) {
            return file == "routers/route_kit.hpp" && line == "    friend struct TestBinding;";
        });
    EXPECT_GT(scan.files, 100u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

}  // namespace
}  // namespace pagelark::routers
