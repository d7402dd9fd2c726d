#pragma once
// The signals that start a graceful shutdown: Ctrl-C (SIGINT) and SIGTERM,
// which service managers and container runtimes send to stop a server. The
// listener is one-shot: the first of either puts the default handling of
// both back, so a second signal of either kind ends the process at once.

namespace pagelark::platform {

// Registers the listener. Returns false if it could not be installed.
bool listen_for_stop();

// Blocks the calling thread until the first stop signal after
// listen_for_stop(). Never call it from a runtime thread.
void wait_for_stop();

}  // namespace pagelark::platform
