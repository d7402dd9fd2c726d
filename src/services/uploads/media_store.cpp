/*
 * Checks an uploaded recording or model and moves its staged file into the user's folder.
 * store_media_upload picks the extension, tests the size and the captured leading bytes, then
 * hands over to place_media_file, which builds the name and moves the file on the blocking
 * runtime. A refusal leaves the staged file with the form that owns it.
 */
#include "services/uploads/media_store.hpp"

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/uploads/image_store.hpp"

namespace pagelark::services {

Task<StoredMedia> place_media_file(Process& state, CallerId caller, MediaKind kind, std::string ext,
                                   StagedFile& file) {
    const bool audio = kind == MediaKind::Audio;
    std::string dir_rel = "users/" + std::to_string(caller.value) + (audio ? "/audios" : "/models");
    std::filesystem::path dir = state.config.paths->upload_dir / dir_rel;
    const Clock& clock = state.clock;
    std::string prefix = audio ? "aud_" : "mdl_";
    // The captured references stay valid because this frame waits for the job. place_staged_file
    // gives up the staged file's ownership only after the move.
    auto job = [&dir, &file, &clock, &prefix, &ext] {
        return place_staged_file(dir, file, [&] {
            return prefix + std::to_string(unix_millis_now(clock)) + "_" + random_hex_prefix(6) + "." + ext;
        });
    };
    StoredMedia out;
    out.size = file.size;
    out.filename = co_await state.runtime.blocking(job);
    out.rel_path = dir_rel + "/" + out.filename;
    co_return out;
}

Task<StoredMedia> store_media_upload(Process& state, CallerId caller, MediaKind kind, FormFile& form) {
    std::string ext;
    // Recordings get their extension from the declared content type, models from the file name.
    if (kind == MediaKind::Audio) {
        auto e = audio_ext_for_mime(form.content_type);
        if (!e) throw bad_request("仅支持 webm / m4a / aac / mp3 / ogg / wav 音频");
        ext = *e;
    } else {
        auto e = model_ext_of_name(form.filename);
        if (!e) throw bad_request("仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 模型");
        ext = *e;
    }
    const StagedFile& f = form.file;
    if (f.size == 0) throw bad_request("文件为空");
    // Here the leading bytes must match some known audio format; the extension still comes from
    // the declared type.
    if (kind == MediaKind::Audio && !sniff_audio_ext(f.head)) throw bad_request("文件内容不是有效的音频，已拒绝");
    if (kind == MediaKind::Model && !model_content_matches(ext, f.head, f.size))
        throw bad_request("文件内容与模型格式不符，已拒绝");
    co_return co_await place_media_file(state, caller, kind, std::move(ext), form.file);
}

StoredMediaOut media_upload_out(const StoredMedia& media, std::string_view client_name) {
    return {upload_url(media.rel_path), media.filename, media.size, std::string(utf8::take_chars(client_name, 255))};
}

}  // namespace pagelark::services
