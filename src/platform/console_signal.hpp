#pragma once
// Ctrl-C as the console event that starts a graceful shutdown. The listener
// is one-shot: after the first Ctrl-C the default handling is back, so a
// second Ctrl-C ends the process at once.

namespace pagelark::platform {

// Registers the listener. Returns false if it could not be installed.
bool listen_for_ctrl_c();

// Blocks the calling thread until the first Ctrl-C after listen_for_ctrl_c().
// Never call it from a runtime thread.
void wait_for_ctrl_c();

}  // namespace pagelark::platform
