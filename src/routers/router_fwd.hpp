#pragma once
// What a router header needs to declare its routes: the Router, and the
// state they are bound to without that state's own header.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"
