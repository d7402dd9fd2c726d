#pragma once
// Recordings and 3D models: stored under users/{uid}/audios or models with
// no row; the answer's URL is the only reference to the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/uploads/upload_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

inline constexpr std::uint64_t kAudioMaxBytes = 52'428'800;
inline constexpr std::uint64_t kModelMaxBytes = 134'217'728;

enum class MediaKind { Audio, Model };

struct StoredMedia {
    std::string rel_path;
    std::string filename;
    std::uint64_t size = 0;
};

// A stored file as answered: sorted by the media upload route, in this order
// inside the upload-session answer.
struct StoredMediaOut {
    std::string url;
    std::string filename;
    std::uint64_t size = 0;
    std::string original_name;
};
PAGELARK_RECORD(StoredMediaOut, url, filename, size, original_name)

// Moves the staged file to users/{uid}/{audios|models}/{aud|mdl}_{ms}_{hex6}.{ext}.
Task<StoredMedia> place_media_file(Process& state, CallerId caller, MediaKind kind, std::string ext,
                                  StagedFile& file);

// The one-shot routes after the form was read: the type and content
// checks, then the file. Throws BadRequest with the routes' messages.
Task<StoredMedia> store_media_upload(Process& state, CallerId caller, MediaKind kind, FormFile& file);

// The answer of the one-shot routes, the client's name cut to 255 characters.
StoredMediaOut media_upload_out(const StoredMedia& media, std::string_view client_name);

}  // namespace pagelark::services
