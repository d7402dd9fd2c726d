// The holder in the process state, made here (process.hpp).
#include "services/batch/batch_state.hpp"

#include "process.hpp"

namespace pagelark::services {

Built<BatchState> build_batch_state() { return built<BatchState>(); }

}  // namespace pagelark::services
