#pragma once
// AppState and its Process part by name only, for the headers that take them
// by reference: they need not see their members, and including state.hpp or
// process.hpp would tie them to all.
#include <memory>

namespace pagelark {
struct AppState;
struct Process;

// The Process part of an AppState, for code that does not see AppState's
// own header (state.hpp).
Process& process_of(AppState& state) noexcept;
const Process& process_of(const AppState& state) noexcept;
// The same part, sharing the state's ownership: what keeps the state beyond
// one call (a stream's body) holds this, or the AppState's own pointer.
std::shared_ptr<Process> shared_process(const std::shared_ptr<AppState>& state) noexcept;
}  // namespace pagelark
