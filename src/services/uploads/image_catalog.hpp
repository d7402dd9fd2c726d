#pragma once
// A user's stored images as the image routes see them: the list, one row,
// and its removal (file first, then row, unless something still links it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "services/uploads/image_store.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The user's newest 200 images, highest id first.
Task<std::vector<UploadedImageOut>> list_user_images(Process& state, CallerId caller);

// Throws NotFound "图片不存在" (also for another user's image), BadRequest
// "图片路径非法" for a stored path that could leave the upload root, and
// Conflict while a stored text links the image (a failed look-up counts as
// a link) unless `force`.
Task<void> delete_user_image(Process& state, CallerId caller, ImageId path_image, bool force);

}  // namespace pagelark::services
