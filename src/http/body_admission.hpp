#pragma once
// A body's admission, before a byte of it is asked for (body_admission.cpp).
#include "http/wire.hpp"

namespace pagelark::http::wire {

class SharedRead;
class SpoolFile;

// One that could never be held is refused (read, it would only be refused
// at the end); one for a spool file takes its whole room there (without a
// length, a first step of it): the bodies let in can finish, and one that
// finds none waits its turn, or is refused, before it is sent. False: it
// was refused, with its line.
asio::awaitable<bool> admit(SharedRead& r, SpoolFile& spool);

}  // namespace pagelark::http::wire
