// A route registers only with its access said: a bare handler, even one that
// is an http::Handler already, does not bind, and a late route's handler is
// given the caller only past the check.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "http/router.hpp"
#include "routers/route_kit.hpp"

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

}  // namespace
}  // namespace pagelark::routers
