#pragma once
// AppState and its Process part by name only, for the headers that take them
// by reference: they need not see their members, and including state.hpp or
// process.hpp would tie them to all.
namespace pagelark {
struct AppState;
struct Process;
}  // namespace pagelark
