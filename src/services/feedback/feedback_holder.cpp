// The area's holder in AppState, made here (state_holders.hpp).
#include "services/feedback/feedback_board.hpp"

#include "state_holders.hpp"

namespace pagelark::services::feedback {

Built<FeedbackBoard> build_feedback_board() { return built<FeedbackBoard>(); }

}  // namespace pagelark::services::feedback
