// The area's holder in AppState, made here (state_holders.hpp).
#include "services/ai/ai_stream.hpp"

#include "state_holders.hpp"

namespace pagelark::services::ai {

Built<StreamTasks> build_stream_tasks() { return built<StreamTasks>(); }

}  // namespace pagelark::services::ai
