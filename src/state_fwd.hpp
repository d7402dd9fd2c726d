#pragma once
// AppState by name only, for the headers that take it by reference: they
// need not see its members, and including state.hpp would tie them to all.
namespace pagelark {
struct AppState;
}
