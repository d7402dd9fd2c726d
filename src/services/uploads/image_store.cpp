/*
 * Checks an image, looks for an earlier copy and files new bytes under the upload root, next to
 * the naming and type helpers that the media and staging code also call. store_uploaded_image
 * drives it: declared type, size, leading bytes and purpose are checked before the digest is
 * computed, and the digest then decides between answering an old row and placing a new file.
 * place_new_file does the placing by drawing names until a move succeeds without replacing
 * anything. Disk work and hashing run through state.runtime.blocking, and the row is inserted only
 * once the file is in place.
 */
#include "services/uploads/image_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

// Fresh digits are drawn this many times when a name is taken.
constexpr int kNameAttempts = 8;

// Reads errno, so it must be called before another system call can overwrite the value.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Writes the bytes into a file that did not exist before.
std::error_code write_new_file(const fs::path& path, std::string_view data) {
    // O_EXCL turns a taken name into EEXIST, which place_new_file answers by drawing another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno_code();
    std::error_code failed;
    // A write may accept fewer bytes than asked, so `done` advances by the count returned. With
    // 100 bytes and a first write of 60, the next one starts at offset 60 and asks for 40.
    for (std::size_t done = 0; done < data.size();) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            failed = errno_code();
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // A failing close counts as a failed write, but it does not hide an earlier error. After
    // either, the partial file is removed, so a name is left behind only with complete content.
    if (::close(fd) != 0 && !failed) failed = errno_code();
    if (failed) ::unlink(path.c_str());
    return failed;
}

// What the store needs of the bytes: their count, their first bytes and
// their digest, read from memory or from the temporary file.
struct Facts {
    std::uint64_t size = 0;
    std::string head;
    std::string hash;
};

// Gives at most n bytes; a shorter file gives a shorter string, which sniff_image_ext handles with
// its own length checks.
std::string read_head(const fs::path& path, std::size_t n) {
    std::string out(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno_code(), "open of an image file");
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::string image_file_name(const Clock& clock, std::string_view ext) {
    return "img_" + std::to_string(unix_millis_now(clock)) + "_" + random_hex_prefix(6) + "." + std::string(ext);
}

}  // namespace

// The length checks grow with the signatures: 3 bytes for jpg, 8 for png, 6 for gif, 12 for webp.
// An input below the length of one signature can still match a shorter one, so a 7-byte text
// starting with GIF89a is "gif".
std::optional<std::string_view> sniff_image_ext(std::string_view b) noexcept {
    if (b.size() < 3) return std::nullopt;
    if (b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "png";
    if (b.size() < 6) return std::nullopt;
    if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return "gif";
    // RIFF is a container shared with other formats such as WAV, so the form type at offset 8 has
    // to be WEBP as well.
    if (b.size() < 12 || b.substr(0, 4) != "RIFF") return std::nullopt;
    if (b.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

std::string_view image_mime_for_ext(std::string_view ext) noexcept {
    if (ext == "jpg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    return "image/gif";
}

std::optional<std::string_view> image_ext_for_mime(std::string_view mime) {
    std::string lower = utf8::to_lower_ascii(utf8::trim(mime));
    if (lower == "image/jpeg") return "jpg";
    if (lower == "image/png") return "png";
    if (lower == "image/webp") return "webp";
    if (lower == "image/gif") return "gif";
    return std::nullopt;
}

// " Skin " gives {"skin", "skins"}. The returned views point at string literals, so they stay
// valid after the local string is gone.
std::optional<ImagePurpose> image_purpose_dir(std::string_view purpose) {
    static constexpr ImagePurpose kPurposes[] = {
        {"note", "notes"}, {"skin", "skins"}, {"cover", "covers"}, {"avatar", "avatars"}, {"feedback", "feedback"}};
    std::string p = utf8::to_lower_ascii(utf8::trim(purpose));
    if (p.empty()) p = "note";
    for (const auto& k : kPurposes)
        if (k.name == p) return k;
    return std::nullopt;
}

std::uint64_t unix_millis_now(const Clock& clock) noexcept {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_utc().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Half of n is rounded up so that an odd n still gets enough digits before the cut: n = 5 asks
// random_hex for 3 and keeps 5 characters.
std::string random_hex_prefix(std::size_t n) { return random_hex((n + 1) / 2).substr(0, n); }

std::string upload_url(std::string_view rel_path) { return "/uploads/" + std::string(rel_path); }

// Nullable columns become "" or 0 in the answer, and an empty purpose becomes "note". `duplicate`
// is the caller's knowledge, not the row's: the list passes false, a repeated upload true.
UploadedImageOut image_out_from_row(const db::UploadedImageRow& row, bool duplicate) {
    UploadedImageOut out;
    out.id = row.id;
    out.url = upload_url(row.path.value_or(row.filename));
    out.filename = row.filename;
    out.original_name = row.original_name.value_or("");
    out.size = row.size.value_or(0);
    out.width = row.width.value_or(0);
    out.height = row.height.value_or(0);
    out.purpose = row.purpose.empty() ? "note" : row.purpose;
    out.duplicate = duplicate;
    return out;
}

// `duplicate` is not named here and keeps its default, false.
UploadedImageOut new_image_out(std::int64_t id, const NewUploadedImage& row) {
    return {.id = id,
            .url = upload_url(row.path),
            .filename = row.filename,
            .original_name = row.original_name,
            .size = row.size,
            .width = row.width,
            .height = row.height,
            .purpose = row.purpose};
}

// In-memory bytes are first written to a .tmp file in the same folder and then moved, so the final
// name never shows half an image. A caller's temporary file is moved directly and is not unlinked
// here on failure.
std::string place_new_file(const fs::path& dir, const ImageBytes& bytes,
                           const std::function<std::string()>& next_name) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "create of the image folder");
    std::optional<fs::path> written;  // our own temporary copy of in-memory bytes
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = next_name();
        fs::path target = dir / name;
        fs::path source;
        if (bytes.temp_file) {
            source = *bytes.temp_file;
        } else {
            // The copy is written once and reused. If its final name turns out to be taken, the
            // next round moves the same .tmp file, still named after the first draw, to the new
            // target.
            if (!written) {
                fs::path tmp = dir / (name + ".tmp");
                if (auto err = write_new_file(tmp, bytes.data)) {
                    // A taken .tmp name also uses up one of the eight attempts.
                    if (err == std::errc::file_exists) continue;
                    throw std::system_error(err, "write of an image file");
                }
                written = tmp;
            }
            source = *written;
        }
        // The move itself detects a taken target, so there is no gap between a check and the
        // rename in which another writer could claim the name.
        auto err = move_no_replace(source, target);
        if (!err) return name;
        if (err != std::errc::file_exists) {
            // Only the copy made in this function is removed; bytes.temp_file remains the
            // caller's.
            if (written) ::unlink(written->c_str());
            throw std::system_error(err, "rename of an image file");
        }
    }
    if (written) ::unlink(written->c_str());
    throw std::system_error(std::make_error_code(std::errc::file_exists), "no free file name in the image folder");
}

Task<UploadedImageOut> store_uploaded_image(Process& state, ImageToStore image) {
    auto ext = image_ext_for_mime(image.mime_type);
    if (!ext) throw bad_request("仅支持 jpg / png / webp / gif 图片");

    Facts facts;
    if (image.bytes.temp_file) {
        fs::path temp = *image.bytes.temp_file;
        // Twelve bytes are enough for the longest signature, webp, whose last four start at offset
        // 8.
        auto job = [temp]() -> Facts {
            Facts f;
            f.size = fs::file_size(temp);
            f.head = read_head(temp, 12);
            return f;
        };
        try {
            facts = co_await state.runtime.blocking(std::move(job));
        } catch (const std::exception& e) {
            throw io_error_to_internal(e);
        }
    } else {
        facts.size = image.bytes.data.size();
        facts.head = image.bytes.data.substr(0, 12);
    }
    if (facts.size == 0) throw bad_request("文件为空");
    // This bound also makes the later cast of the size to int32_t lossless: the largest accepted
    // value is 10485760.
    if (facts.size > kImageMaxBytes) throw bad_request("图片不能超过 10MB");
    // Compares two optionals, so unrecognised bytes (none) are refused just like a mismatch. PNG
    // bytes declared as image/jpeg give "png" against "jpg".
    if (sniff_image_ext(facts.head) != ext) throw bad_request("文件内容不是有效的图片，已拒绝");
    auto purpose = image_purpose_dir(image.purpose);
    if (!purpose) throw bad_request("图片用途不合法");

    if (image.bytes.temp_file) {
        fs::path temp = *image.bytes.temp_file;
        auto job = [temp] { return file_sha256_hex(temp); };
        auto hash = co_await state.runtime.blocking(std::move(job));
        if (!hash) throw io_error_to_internal("cannot read a staged image");
        facts.hash = std::move(*hash);
    } else {
        // The job borrows the bytes instead of copying up to 10 MiB. That holds because `image`
        // lives in this coroutine's frame until the co_await is over.
        const std::string& data = image.bytes.data;
        facts.hash = co_await state.runtime.blocking([&data] { return sha256_hex(data); });
    }

    const fs::path& root = state.config.paths->upload_dir;
    // The purpose is part of the key, so the same bytes stored as a note image and as a cover are
    // two separate files.
    if (auto earlier = co_await find_uploaded_image(state, image.caller, purpose->name, facts.hash)) {
        // A stored path that could leave the upload root counts as no file.
        if (auto rel = check_safe_relative_path(earlier->path.value_or(earlier->filename))) {
            fs::path existing = root / *rel;
            // An earlier row counts only while its file exists. Otherwise the code falls through
            // and files the bytes again.
            bool present = co_await state.runtime.blocking([&existing] {
                std::error_code ec;
                return fs::is_regular_file(existing, ec);
            });
            if (present) co_return image_out_from_row(*earlier, true);
        }
    }

    // Kept relative because the same string goes into the row's path and from there into the URL;
    // only `dir` includes the root. User 7 with purpose "cover" gives users/7/covers.
    std::string dir_rel = "users/" + std::to_string(image.caller.value) + "/" + std::string(purpose->dir);
    fs::path dir = root / dir_rel;
    const Clock& clock = state.clock;
    std::string_view extension = *ext;
    const ImageBytes& bytes = image.bytes;
    // The references point into this frame, which outlives the awaited job. The name function runs
    // again on each attempt, so each one gets a new time and new digits.
    auto place = [&dir, &bytes, &clock, extension] {
        return place_new_file(dir, bytes, [&] { return image_file_name(clock, extension); });
    };
    std::string filename;
    try {
        filename = co_await state.runtime.blocking(place);
    } catch (const std::exception& e) {
        throw io_error_to_internal(e);
    }

    NewUploadedImage row{image.caller,
                         filename,
                         dir_rel + "/" + filename,
                         std::string(purpose->name),
                         std::string(utf8::take_chars(image.original_name, 255)),
                         image.mime_type,
                         static_cast<std::int32_t>(facts.size),
                         image.width,
                         image.height,
                         facts.hash};
    co_return new_image_out(co_await insert_uploaded_image(state, row), row);
}

}  // namespace pagelark::services
