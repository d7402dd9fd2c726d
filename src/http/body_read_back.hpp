#pragma once
// A body for memory read back whole from its spool file, under the memory
// budget again (body_read_back.cpp).
#include "http/wire.hpp"

namespace pagelark::http::wire {

enum class BodyOutcome;
class SharedRead;

// Reads the body written to `fd` into the request, in a buffer of its exact
// size, once its room in memory is held; the file is still held meanwhile,
// and waiting for room asks bodies still arriving in memory to move out.
asio::awaitable<BodyOutcome> read_back(SharedRead& r, int fd);

}  // namespace pagelark::http::wire
