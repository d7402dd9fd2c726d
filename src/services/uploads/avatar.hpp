#pragma once
// The user's avatar: an image uploaded as a form, and its removal.
#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/body_source.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The form's "file" (at most 10 MiB of a JPEG, PNG, WebP or GIF image) and
// its "width" and "height", read as the form arrives; the form's issues
// (422) come before its size (400 "图片不能超过 10MB"). An image the user
// stored before is used again. Gives the user as clients see it.
Task<db::UserOut> upload_avatar(Process& state, CallerId caller, http::UploadBody form);
Task<db::UserOut> delete_avatar(Process& state, CallerId caller);

}  // namespace pagelark::services
