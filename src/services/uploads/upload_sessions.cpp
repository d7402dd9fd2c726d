/*
 * Receives large uploads in chunks and turns them into stored images, recordings, models or note
 * attachments. A start writes meta.json into a new session directory, each chunk becomes a
 * numbered file in its "parts" folder, and completion joins, checks and stores them, then drops
 * the directory. Nearly all state lives on disk: a session exists for the other calls only while
 * its meta.json can be read, and progress is counted from the chunk files. Renames carry the
 * hand-overs, of a chunk from temporary to received and of a session from open to claimed. File
 * work is sent to the blocking pool.
 */
#include "services/uploads/upload_sessions.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>

#include "core/disk_floor.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/unix_time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "http/body_source.hpp"
#include "http/request.hpp"
#include "path_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/attachments/note_attachments.hpp"
#include "services/notes/note_access.hpp"
#include "services/uploads/image_store.hpp"
#include "services/uploads/media_store.hpp"
#include "services/uploads/upload_files.hpp"
#include "services/uploads/upload_refs.hpp"
#include "services/uploads/uploads_state.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

// One text for an unknown id, an unreadable record and a session that another completion has
// claimed.
constexpr std::string_view kNoSession = "上传会话不存在或已过期";
// 72 hours (3 × 86,400 seconds), measured from the last change of the session directory itself.
constexpr std::int64_t kStaleSeconds = 259'200;
constexpr std::int64_t kSweepEverySeconds = 600;
constexpr Int128 kI64Max = std::numeric_limits<std::int64_t>::max();

// Used for note ids, which are 64-bit in the record: a value of 2^63 becomes 9223372036854775807
// instead of wrapping to a negative id. The lower bound is formed in 128 bits, so `-kI64Max - 1`
// does not overflow.
std::int64_t to_i64_clamped(Int128 v) {
    if (v > kI64Max) return std::numeric_limits<std::int64_t>::max();
    if (v < -kI64Max - 1) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Values that fit 64 bits stay plain integers; larger ones travel as decimal text in a big value,
// so no digit is lost.
PyValue int_value(Int128 v) {
    if (v <= kI64Max && v >= -kI64Max - 1) return PyValue(static_cast<std::int64_t>(v));
    return PyValue::big(int128_to_string(v));
}

// ---- member readers ----

// A text member: required, or `dflt` when absent.
std::string upload_str_field(PyFields& in, std::string_view name, std::optional<std::string_view> dflt,
                             std::size_t min_len, std::size_t max_len) {
    // Without a default the member is required; when no text can be given, the result is "".
    if (!dflt) return in.text(name, {min_len, max_len}).value_or("");
    return in.text_or(name, std::string(*dflt), {min_len, max_len});
}

// The sign is taken off first because only the digits are parsed. None means the digits could not
// be read as an Int128, and both callers then saturate by the sign.
std::optional<Int128> big_value(std::string_view digits) {
    bool neg = !digits.empty() && digits.front() == '-';
    if (neg) digits.remove_prefix(1);
    auto v = parse_int_digits(digits);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
}

// An integer member, read by the start body's own rules: a whole float
// past 64 bits is "int_parsing_size", which no PyRules reading gives.
Int128 upload_int_field(PyFields& in, std::string_view name, bool required, Int128 lower) {
    const PyValue* v = in.member(name);
    if (!v) {
        // A body that is no object at all does not get a "missing" issue for each integer member.
        if (required && in.is_object()) in.add(in.missing(name));
        return 0;
    }
    // Records the issue and gives 0, so reading goes on and later members can report their own
    // issues.
    auto fail = [&](std::string_view kind, std::string_view msg) {
        in.add(body_field_issue_str(name, kind, msg, *v));
        return Int128(0);
    };
    Int128 value = 0;
    switch (v->kind()) {
        case PyValue::Kind::Bool: value = v->as_bool() ? 1 : 0; break;
        case PyValue::Kind::Int: value = v->as_int(); break;
        case PyValue::Kind::Big: {
            auto b = big_value(v->as_big());
            // Too many digits for 128 bits still leaves a usable order: the extreme value fails
            // the lower bound or a later size limit as the true one would.
            value = b ? *b : (v->as_big().starts_with("-") ? kInt128Min : kInt128Max);
            break;
        }
        case PyValue::Kind::Float: {
            double f = v->as_float();
            if (!std::isfinite(f) || f != std::trunc(f))
                return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
            // The constant is 2^63. From there on the cast to a 64-bit integer below would be
            // undefined, so the test has to come first.
            if (std::fabs(f) >= 9223372036854775808.0)
                return fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
            value = static_cast<Int128>(static_cast<std::int64_t>(f));
            break;
        }
        case PyValue::Kind::Str: {
            auto parsed = parse_int_text(v->as_str());
            if (!parsed) return fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
            value = *parsed;
            break;
        }
        default: return fail("int_type", "Input should be a valid integer");
    }
    // Runs after every accepted form, so true counts as 1 and passes a bound of 1, while false
    // becomes 0 and is refused.
    if (value < lower) {
        std::string bound = int128_to_string(lower);
        in.add(set_issue_ctx(
            body_field_issue(name, "greater_than_equal", "Input should be greater than or equal to " + bound, *v), "ge",
            static_cast<std::int64_t>(lower)));
        return 0;
    }
    return value;
}

// The lenient integer of a stored record.
std::optional<Int128> py_int_value(const PyValue* v) {
    // Records no issues and reads no strings: anything but a boolean, an integer or a whole float
    // within 64 bits gives none, and the caller decides whether that spoils the record.
    if (!v) return std::nullopt;
    if (auto b = v->if_bool()) return Int128(*b ? 1 : 0);
    if (auto i = v->if_int()) return Int128(*i);
    if (auto big = v->if_big()) {
        auto r = big_value(*big);
        if (r) return r;
        return big->starts_with("-") ? kInt128Min : kInt128Max;
    }
    if (auto f = v->if_float()) {
        if (std::isfinite(*f) && *f == std::trunc(*f) && std::fabs(*f) < 9223372036854775808.0)
            return Int128(static_cast<std::int64_t>(*f));
    }
    return std::nullopt;
}

std::string str_or(const PyValue* v, std::string_view dflt) {
    return v && v->is_str() ? v->as_str() : std::string(dflt);
}

struct KindLimits {
    Int128 max_size;
    Int128 max_chunks;
};

// Each chunk count is the size limit divided by 65,536: 10,485,760 / 65,536 = 160 for images, and
// 16 chunks per MB for attachments. Change the two figures together, or a file within the size
// limit may need more chunks than allowed.
KindLimits limits_of(UploadKind kind, std::int64_t attachment_max_mb) {
    switch (kind) {
        case UploadKind::Image: return {10'485'760, 160};
        case UploadKind::Audio: return {52'428'800, 800};
        case UploadKind::Model: return {134'217'728, 2048};
        case UploadKind::File: break;
    }
    // A configured limit of zero or less is treated as 1 MB.
    Int128 m = std::max<std::int64_t>(attachment_max_mb, 1);
    return {m * 1'048'576, m * 16};
}

// Zero-padded to six digits, so index 12 is "000012". Writing and joining both build their names
// here and must keep doing so, since the join opens chunks by name.
std::string chunk_name(Int128 index) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(index));
    return buf;
}

// Empty text means "note", while text of nothing but white space is refused like an unknown
// purpose.
std::optional<std::string> upload_purpose_name(std::string_view purpose) {
    if (purpose.empty()) return std::string("note");
    auto p = image_purpose_dir(purpose);
    if (!p || utf8::trim(purpose).empty()) return std::nullopt;
    return std::string(p->name);
}

// Precondition: `purpose` is a known one, as upload_purpose_name returns it. The lookup result is
// used without a test.
std::string image_dir_of(std::string_view purpose) { return std::string(image_purpose_dir(purpose)->dir); }

// The row's file, when its stored path stays below the root and names something.
bool stored_file_exists(const fs::path& root, const db::UploadedImageRow& row) {
    // Rows without a path fall back to their file name, taken as relative to the upload root.
    std::string rel = row.path && !row.path->empty() ? *row.path : row.filename;
    auto safe = check_safe_relative_path(rel);
    if (!safe) return false;
    std::error_code ec;
    return fs::exists(fs::symlink_status(root / *safe, ec)) && !ec;
}

StoredMediaOut stored_media_out(const StoredMedia& m, std::string_view original) {
    return {upload_url(m.rel_path), m.filename, m.size, std::string(original)};
}

UploadedImageOut session_image_out(const db::UploadedImageRow& row, bool duplicate) {
    // Works on a copy in which an empty path becomes an absent one, so both kinds of row are
    // presented alike.
    db::UploadedImageRow r = row;
    if (r.path && r.path->empty()) r.path.reset();
    return image_out_from_row(r, duplicate);
}

UploadStarted upload_started(std::string upload_id, Int128 chunk_size, Int128 total,
                             std::optional<UploadedImageOut> image) {
    // An image in the answer means nothing has to be sent: the caller passes an empty upload id
    // then, and no session exists.
    const bool duplicate = image.has_value();
    return {std::move(upload_id), {chunk_size}, {total}, {}, duplicate, std::move(image)};
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Reads the file whole when it is a plain file (not a link) and small.
std::optional<std::string> read_plain_file(const fs::path& p) {
    // lstat looks at the entry itself, so a link is not followed. Above 1 MiB (1 << 20) the file
    // counts as unreadable.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
    return read_whole_file(p);
}

// Call it right after the failed call: any later system call, such as those in a cleanup, may
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Appends the whole of `in` to `out` at `out_off`. The kernel copies where it
// can (a shared extent on file systems with reflinks, no pass through this
// process elsewhere); where it cannot, `kernel_copy` goes false and the bytes
// are read and written here.
std::error_code append_file(int in, int out, off_t& out_off, bool& kernel_copy, std::string& buf) {
    // The size is taken once, so exactly that many bytes are copied. `out_off` moves on with each
    // piece and tells the caller where the next chunk begins. `buf` must not be empty, or the
    // fallback would read nothing and report an error.
    struct stat st {};
    if (::fstat(in, &st) != 0) return last_error();
    off_t in_off = 0;
    while (in_off < st.st_size) {
        const auto left = static_cast<std::size_t>(st.st_size - in_off);
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, left, 0);
            // The kernel has already advanced both offsets, so a partial copy simply goes on with
            // the rest.
            if (n > 0) continue;
            if (n == 0) return std::make_error_code(std::errc::io_error);  // the chunk shrank
            if (errno == EINTR) continue;
            // These errors mean that this pair of files cannot be copied in the kernel; any other
            // one is a real failure. The fallback resumes at the current offsets, so bytes already
            // copied are not repeated.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
                return last_error();
            // The flag belongs to the caller, so later chunks of the same join skip the attempt.
            kernel_copy = false;
        }
        ssize_t n = ::pread(in, buf.data(), std::min(left, buf.size()), in_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return std::make_error_code(std::errc::io_error);
        // pwrite may take fewer bytes than asked. `in_off` advances only after the whole piece is
        // out.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::pwrite(out, buf.data() + off, static_cast<std::size_t>(n - off), out_off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return last_error();
            off += w;
            out_off += w;
        }
        in_off += n;
    }
    return {};
}

// Size, head and digest of a finished file, read once.
std::error_code describe_file(const fs::path& path, StagedFile& into, std::string& buf) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::make_error_code(std::errc::not_enough_memory);
    struct CtxFree {
        EVP_MD_CTX* c;
        ~CtxFree() { EVP_MD_CTX_free(c); }
    } free_ctx{ctx};
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return last_error();
    std::error_code failed;
    into.size = 0;
    into.head.clear();
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = last_error();
            break;
        }
        if (n == 0) break;
        std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        // Tops the head up to kSniffBytes, however the reads are cut: if the first read gives
        // 1,000 bytes, the next adds up to 3,096.
        if (into.head.size() < kSniffBytes) into.head.append(piece.substr(0, kSniffBytes - into.head.size()));
        into.size += piece.size();
        EVP_DigestUpdate(ctx, piece.data(), piece.size());
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    into.sha256 = to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
    return failed;
}

// Joins the chunk files in index order into `into` (an empty staging file)
// without writing their bytes a second time where the file system allows:
// the first chunk's file becomes the joined file when both lie on one file
// system, and the others are appended by the kernel (append_file). On a
// failure the chunks are as they were, so the session can be completed
// again. The joined file is then read once for its size, head and digest.
std::error_code join_chunks(DiskFloor& floor, const fs::path& parts, Int128 total, StagedFile& into) {
    std::string buf(1 << 20, '\0');
    const fs::path first = parts / (chunk_name(0) + ".part");
    struct stat st {};
    if (::lstat(first.c_str(), &st) != 0) return last_error();
    bool moved = false;
    off_t out_off = 0;
    // On success the chunk's file takes the staging file's place and its bytes are already at the
    // front, so appending starts at its size. Nothing has to be copied for index 0.
    if (S_ISREG(st.st_mode) && ::rename(first.c_str(), into.path().c_str()) == 0) {
        moved = true;
        out_off = st.st_size;
    } else if (S_ISREG(st.st_mode) && errno != EXDEV) {
        return last_error();
    }
    // Cutting the file back to the first chunk's size comes before moving it back, or the restored
    // chunk would carry the others' bytes. Without a move the chunks were only read, and nothing
    // needs undoing.
    auto undo = [&] {
        if (!moved) return;
        if (::truncate(into.path().c_str(), st.st_size) == 0) ::rename(into.path().c_str(), first.c_str());
    };
    // The chunks appended are written a second time, their files kept until
    // the join is done: that room is taken first.
    std::uint64_t appended = 0;
    // With chunks of 4, 4 and 1 MB, 5 MB are asked for when the first one was moved and 9 MB when
    // it was not.
    for (Int128 i = moved ? 1 : 0; i < total; ++i) {
        struct stat cs {};
        const fs::path chunk = parts / (chunk_name(i) + ".part");
        if (::lstat(chunk.c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) appended += static_cast<std::uint64_t>(cs.st_size);
    }
    // Held until the join ends, each chunk counted as written once it is.
    auto room = floor.take(into.path(), appended);
    if (!room) {
        undo();
        return std::make_error_code(std::errc::no_space_on_device);
    }
    int out = ::open(into.path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        // The code is saved first because undo makes system calls of its own.
        auto ec = last_error();
        undo();
        return ec;
    }
    // A moved first chunk must not be truncated, since its content is the start of the result. No
    // undo is needed on this path.
    if (!moved && ::ftruncate(out, 0) != 0) {
        auto ec = last_error();
        ::close(out);
        return ec;
    }
    bool kernel_copy = true;
    std::error_code failed;
    for (Int128 i = moved ? 1 : 0; i < total && !failed; ++i) {
        fs::path chunk = parts / (chunk_name(i) + ".part");
        int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) {
            failed = last_error();
            break;
        }
        const off_t before = out_off;
        failed = append_file(in, out, out_off, kernel_copy, buf);
        ::close(in);
        // Counted even when the append failed half way, because those bytes are on the volume too.
        room.wrote(static_cast<std::uint64_t>(out_off - before));
    }
    // A write error may show up only at close, so it counts as a failure of the join.
    if (::close(out) != 0 && !failed) failed = last_error();
    if (!failed) failed = describe_file(into.path(), into, buf);
    if (failed) undo();
    return failed;
}

// The stored file's ending by its (sniffed or declared) type.
struct MimeExt {
    std::string_view mime;
    std::string_view ext;
};
// The endings here are also what the sniffed ending is compared with in store_image_step, so they
// must use the same spelling.
constexpr MimeExt kImageExts[] = {{"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/webp", "webp"}, {"image/gif", "gif"}};
// Several types may share an ending, as audio/mp4 and audio/x-m4a both give "m4a".
constexpr MimeExt kAudioExts[] = {{"audio/webm", "webm"}, {"audio/mp4", "m4a"}, {"audio/x-m4a", "m4a"},
                                  {"audio/aac", "aac"},   {"audio/mpeg", "mp3"}, {"audio/ogg", "ogg"},
                                  {"audio/wav", "wav"},   {"audio/x-wav", "wav"}};

// A kind step that does not store: a refusal for the user, or a failure
// (logged, answered with the fixed text).
struct StoreFailure {
    std::string refusal;
};

// What an image or a recording must be to be kept.
struct MediaRules {
    std::optional<std::string_view> (*sniff)(std::string_view) noexcept;
    std::string_view (*mime_for_ext)(std::string_view) noexcept;
    std::span<const MimeExt> exts;
    std::string_view only;  // the refusal for another type
    std::uint64_t max_bytes;
    std::string_view too_big;
};
constexpr MediaRules kImageRules{sniff_image_ext, image_mime_for_ext, kImageExts, "仅支持 jpg / png / webp / gif 图片",
                                 kImageMaxBytes, "图片不能超过 10MB"};
constexpr MediaRules kAudioRules{sniff_audio_ext, audio_mime_for_ext, kAudioExts,
                                 "仅支持 webm / m4a / aac / mp3 / ogg / wav 录音", kAudioMaxBytes, "录音不能超过 50MB"};

// The sniffed type wins over the declared one; the ending follows the type.
struct MediaType {
    std::optional<std::string_view> sniffed;
    std::string mime;
    std::string_view ext;
};
// A file the sniffer recognises gets its type from its bytes: a PNG declared as image/jpeg goes on
// as a PNG. One it does not recognise keeps the declared type and can pass here, so the image and
// audio steps test `sniffed` themselves. The type is judged first, then emptiness, then the size
// limit.
MediaType checked_media_type(const MediaRules& rules, const UploadSessionMeta& meta, const StagedFile& file) {
    MediaType t;
    t.sniffed = rules.sniff(file.head);
    t.mime = t.sniffed ? std::string(rules.mime_for_ext(*t.sniffed)) : meta.mime;
    auto row = std::find_if(rules.exts.begin(), rules.exts.end(), [&](const MimeExt& r) { return r.mime == t.mime; });
    if (row == rules.exts.end()) throw StoreFailure{std::string(rules.only)};
    t.ext = row->ext;
    if (file.size == 0) throw StoreFailure{"文件为空"};
    if (file.size > rules.max_bytes) throw StoreFailure{std::string(rules.too_big)};
    return t;
}

// Looks for an equal image once more, then places the file and inserts its row. The file has to
// come first because the row holds the name it was given.
Task<UploadFinished> store_image_step(Process& state, CallerId caller, const UploadSessionMeta& meta,
                                   StagedFile& file) {
    auto [sniffed, mime, ext] = checked_media_type(kImageRules, meta, file);
    // Also refuses a file without a sniffed type, since an empty optional is unequal to any
    // ending.
    if (sniffed != ext) throw StoreFailure{"文件内容不是有效的图片，已拒绝"};
    auto purpose = upload_purpose_name(meta.purpose);
    if (!purpose) throw StoreFailure{"图片用途不合法"};
    auto dimension = [](Int128 v) -> std::int32_t {
        if (v < 0) return 0;
        // Not a refusal but a failure: it is logged and answered with the fixed text. It is raised
        // before the file is placed, so nothing is left to clean up.
        if (v > std::numeric_limits<std::int32_t>::max()) throw internal_error("图片宽高超出范围");
        return static_cast<std::int32_t>(v);
    };
    std::int32_t width = dimension(meta.width);
    std::int32_t height = dimension(meta.height);

    const fs::path& root = state.config.paths->upload_dir;
    // This digest comes from the received bytes. The lookup at the start ran only if the client
    // had sent one, and an equal image may have been stored since.
    if (auto earlier = co_await find_uploaded_image(state, caller, *purpose, file.sha256)) {
        auto job = [&root, &earlier] { return stored_file_exists(root, *earlier); };
        // A row whose file is gone does not count as a duplicate, and the upload is stored anew.
        if (co_await state.runtime.blocking(job))
            co_return ImageStored{session_image_out(*earlier, true)};
    }
    std::string dir_rel = "users/" + std::to_string(caller.value) + "/" + image_dir_of(*purpose);
    fs::path dir = root / dir_rel;
    const Clock& clock = state.clock;
    std::string e(ext);
    auto place = [&dir, &file, &clock, &e] {
        // The inner function runs again for each name tried, so a taken name is followed by one
        // with fresh random digits.
        return place_staged_file(dir, file, [&] {
            return "img_" + std::to_string(unix_millis_now(clock)) + "_" + random_hex_prefix(6) + "." + e;
        });
    };
    std::string name = co_await state.runtime.blocking(place);
    NewUploadedImage row{caller,
                         name,
                         dir_rel + "/" + name,
                         *purpose,
                         std::string(utf8::take_chars(meta.filename, 255)),
                         mime,
                         static_cast<std::int32_t>(std::min<std::uint64_t>(file.size, 2'147'483'647)),
                         width,
                         height,
                         file.sha256};
    std::int64_t id = 0;
    try {
        id = co_await insert_uploaded_image(state, row);
    } catch (const std::exception&) {
        // The placed file is no longer covered by the staging cleanup, so without this a failed
        // insert would leave a file that no row names.
        std::error_code ec;
        fs::remove(dir / name, ec);
        throw;
    }
    co_return ImageStored{new_image_out(id, row)};
}



Task<UploadFinished> store_audio_step(Process& state, CallerId caller, const UploadSessionMeta& meta,
                                   StagedFile& file) {
    auto type = checked_media_type(kAudioRules, meta, file);
    // Needed because checked_media_type also accepts a file on its declared type alone.
    if (!type.sniffed) throw StoreFailure{"文件内容不是有效的音频，已拒绝"};
    auto m = co_await place_media_file(state, caller, MediaKind::Audio, std::string(type.ext), file);
    co_return AudioStored{stored_media_out(m, meta.filename)};
}

Task<UploadFinished> store_model_step(Process& state, CallerId caller, const UploadSessionMeta& meta,
                                   StagedFile& file) {
    // Goes by the file's name and content; the declared type plays no part for models.
    auto check = check_model_file(file.head, file.size, meta.filename);
    if (!check.refusal.empty()) throw StoreFailure{check.refusal};
    auto m = co_await place_media_file(state, caller, MediaKind::Model, check.ext, file);
    co_return ModelStored{stored_media_out(m, meta.filename)};
}


Task<UploadFinished> store_file_step(Process& state, CallerId caller, const UploadSessionMeta& meta,
                                  StagedFile& file) {
    // The limit is read from the settings again at completion, so it is the current one that
    // counts, not the one at the start.
    std::uint64_t limit = attachment_limit_bytes(state.config.attachments->note_attachment_max_mb);
    if (file.size == 0) throw StoreFailure{"文件为空"};
    if (file.size > limit) throw StoreFailure{attachment_too_large_message(limit)};
    AttachmentToStore what;
    what.caller = caller;
    // The edit right may have gone since the start: then the file stays unbound.
    if (meta.note_id) {
        bool may_edit = true;
        try {
            co_await check_note_access(state, caller, NoteId{*meta.note_id}, "edit");
        } catch (const AppError&) {
            // Each AppError from the check is taken as "no right" and the upload goes on; other
            // exceptions end the step as a failure.
            may_edit = false;
        }
        if (may_edit) what.note_id = meta.note_id;
    }
    what.original_name = clean_attachment_name(meta.filename);
    // Taken from the cleaned name, so that name and ending fit together.
    what.ext = attachment_ext_from_name(what.original_name);
    auto row = co_await store_note_attachment(state, std::move(what), file);
    co_return FileStored{note_attachment_out(row)};
}

// Gives back the chosen step's task without being a coroutine itself. The step keeps references to
// `meta` and `file`, so both must outlive the await; finish_chunked_upload holds them in its
// frame. An unknown kind in a record is handled as a plain file.
Task<UploadFinished> run_kind_step(Process& state, CallerId caller, const UploadSessionMeta& meta,
                                StagedFile& file) {
    switch (parse_upload_kind(meta.kind).value_or(UploadKind::File)) {
        case UploadKind::Image: return store_image_step(state, caller, meta, file);
        case UploadKind::Audio: return store_audio_step(state, caller, meta, file);
        case UploadKind::Model: return store_model_step(state, caller, meta, file);
        case UploadKind::File: break;
    }
    return store_file_step(state, caller, meta, file);
}

// The details go to the log only; the user gets a fixed 400.
[[noreturn]] void store_failed(const AppError& e) {
    log::get("pagelark_backend::routers::uploads").error("storing an assembled upload failed: {}", app_error_debug(e));
    throw bad_request("文件校验未通过，请确认内容后重试");
}

}  // namespace

// Written as a bare number, not a string, even beyond 64 bits.
void write_json_text(const BigCount& count, JsonSink& out) { out.raw(int128_to_string(count.value)); }

std::optional<UploadKind> parse_upload_kind(std::string_view kind) noexcept {
    if (kind == "image") return UploadKind::Image;
    if (kind == "audio") return UploadKind::Audio;
    if (kind == "model") return UploadKind::Model;
    if (kind == "file") return UploadKind::File;
    return std::nullopt;
}

// Clients must cut the file by the size in the answer to the start, as their own figure may have
// been clamped.
Int128 effective_chunk_size(Int128 requested) noexcept {
    return std::clamp<Int128>(requested, kMinChunkSize, kMaxChunkSize);
}

// Gives the value that the member readers work on. A body that is not declared as JSON becomes one
// string instead of an object, so validation refuses it rather than guessing at its content.
PyValue UploadInitIn::document(const PyBodyText& body) {
    if (body.bytes.empty()) return PyValue();
    if (!is_json_content_type(body.content_type, false)) {
        if (!utf8::is_valid(body.bytes)) throw internal_error("the request body is not valid UTF-8");
        return PyValue(std::string(body.bytes));
    }
    return read_object_body(body.content_type, body.bytes);
}

UploadInitIn UploadInitIn::read(PyFields& in) {
    UploadInitIn out;
    out.kind = upload_str_field(in, "kind", std::nullopt, 1, 16);
    out.filename = upload_str_field(in, "filename", std::nullopt, 1, 255);
    out.mime = upload_str_field(in, "mime", "", 0, 100);
    out.size = upload_int_field(in, "size", true, 1);
    out.chunk_size = upload_int_field(in, "chunk_size", true, 1);
    out.total_chunks = upload_int_field(in, "total_chunks", true, 1);
    // The digest is optional. Without one the start makes no duplicate lookup and completion
    // compares only the size.
    out.sha256 = upload_str_field(in, "sha256", "", 64, 64);
    out.width = upload_int_field(in, "width", false, 0);
    out.height = upload_int_field(in, "height", false, 0);
    out.purpose = upload_str_field(in, "purpose", "note", 0, 16);
    // 0, also the value of an absent member, stands for no note.
    out.note_id = upload_int_field(in, "note_id", false, 0);
    return out;
}

namespace {

// meta.json as written; the 128-bit counts go as integers of any size.
struct UploadMetaFile {
    std::string kind, filename, mime;
    PyValue size, chunk_size, total_chunks;
    std::string sha256;
    PyValue width, height;
    std::string purpose;
    std::optional<std::int64_t> note_id;
    std::int64_t created_at = 0;
};
PAGELARK_RECORD(UploadMetaFile, kind, filename, mime, size, chunk_size, total_chunks, sha256, width, height, purpose,
                note_id, created_at)

}  // namespace

// Width and height are capped at the 64-bit maximum, while the three counts are kept in full.
PyValue upload_meta_to_py(const UploadSessionMeta& m) {
    return to_py(UploadMetaFile{m.kind, m.filename, m.mime, int_value(m.size), int_value(m.chunk_size),
                                int_value(m.total_chunks), m.sha256, int_value(std::min(m.width, kI64Max)),
                                int_value(std::min(m.height, kI64Max)), m.purpose, m.note_id, m.created_at});
}

// Size, chunk size and chunk count are required, as no later step can work without them. The
// others fall back to the defaults of a start request, and an empty file name becomes "file".
std::optional<UploadSessionMeta> upload_meta_from_py(const PyValue& v) {
    if (!v.is_obj()) return std::nullopt;
    auto size = py_int_value(v.find("size"));
    auto chunk = py_int_value(v.find("chunk_size"));
    auto total = py_int_value(v.find("total_chunks"));
    if (!size || !chunk || !total) return std::nullopt;
    UploadSessionMeta m;
    m.size = *size;
    m.chunk_size = *chunk;
    m.total_chunks = *total;
    m.kind = str_or(v.find("kind"), "");
    m.filename = str_or(v.find("filename"), "file");
    if (m.filename.empty()) m.filename = "file";
    m.mime = str_or(v.find("mime"), "");
    m.sha256 = str_or(v.find("sha256"), "");
    m.width = py_int_value(v.find("width")).value_or(0);
    m.height = py_int_value(v.find("height")).value_or(0);
    m.purpose = str_or(v.find("purpose"), "note");
    if (m.purpose.empty()) m.purpose = "note";
    auto note = py_int_value(v.find("note_id"));
    if (note && *note != 0) m.note_id = to_i64_clamped(*note);
    return m;
}

// Exactly 32 lower-case hex digits, the form the start gives out. The id becomes a directory name,
// and this test rules out slashes and dots in it.
bool is_valid_upload_id(std::string_view id) noexcept {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path upload_sessions_root(const fs::path& data_dir) { return data_dir / ".upload_sessions"; }
fs::path upload_sessions_root(const Process& state) { return upload_sessions_root(state.config.paths->data_dir); }

// Does not check the id. Callers test it first, directly or by reading the session.
fs::path upload_session_dir(const fs::path& root, CallerId caller, std::string_view id) {
    return root / std::to_string(caller.value) / std::string(id);
}

// A bad id, a missing or oversized file, broken text and incomplete counts all give none. A
// claimed session does too, as its record has another name by then.
std::optional<UploadSessionMeta> read_upload_session(const fs::path& root, CallerId caller,
                                                     std::string_view id) {
    if (!is_valid_upload_id(id)) return std::nullopt;
    auto text = read_plain_file(upload_session_dir(root, caller, id) / "meta.json");
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed) return std::nullopt;
    return upload_meta_from_py(parsed.value);
}

// Derives progress from the names in "parts": "000012.part" gives 12, while a chunk still being
// written ends in ".tmp" and is passed over. A missing folder gives an empty list.
std::vector<std::int64_t> list_received_chunks(const fs::path& session_dir) {
    std::vector<std::int64_t> out;
    std::error_code ec;
    fs::directory_iterator it(session_dir / "parts", ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = utf8::lossy(it->path().filename().string());
        if (name.size() <= 5 || !name.ends_with(".part")) continue;
        std::string_view digits = std::string_view(name).substr(0, name.size() - 5);
        bool ok = true;
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        if (!ok) continue;
        std::error_code sec;
        auto st = fs::symlink_status(it->path(), sec);
        if (sec || fs::is_directory(st) || fs::is_symlink(st)) continue;
        auto v = parse_int_digits(digits);
        if (!v || *v > kI64Max) continue;
        out.push_back(static_cast<std::int64_t>(*v));
    }
    // Directory order is unspecified, and the status answer hands this list on.
    std::sort(out.begin(), out.end());
    return out;
}

// Two levels deep, user folder and then session folder. Links are skipped at both, and an error
// inside one user's folder does not stop the others.
void sweep_stale_upload_sessions(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator users(root, ec);
    if (ec) return;
    auto is_real_dir = [](const fs::directory_entry& e) {
        std::error_code c;
        auto st = e.symlink_status(c);
        return !c && fs::is_directory(st);
    };
    for (; users != fs::directory_iterator(); users.increment(ec)) {
        if (ec) return;
        if (!is_real_dir(*users)) continue;
        std::error_code uec;
        fs::directory_iterator sessions(users->path(), uec);
        if (uec) continue;
        for (; sessions != fs::directory_iterator(); sessions.increment(uec)) {
            if (uec) break;
            if (!is_real_dir(*sessions)) continue;
            struct stat st {};
            if (::lstat(sessions->path().c_str(), &st) != 0) continue;
            // A directory's time changes when its own entries do. Chunks go into "parts" below it,
            // so sending them does not extend a session's life; creating, claiming or putting back
            // its record does.
            auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
            if (now - changed > std::chrono::seconds(kStaleSeconds)) remove_tree(sessions->path());
        }
        std::error_code rec;
        // A user's folder goes only once it is empty, and a failure here is ignored.
        if (fs::is_empty(users->path(), rec) && !rec) fs::remove(users->path(), rec);
    }
}

// Everything that can be refused from the request alone is settled before the disk is touched. The
// sweep comes before the count of open sessions, so expired ones do not use up the user's
// allowance.
Task<UploadStarted> start_upload_session(AppState& state, CallerId caller, UploadInitIn in) {
    auto kind = parse_upload_kind(in.kind);
    if (!kind) throw bad_request("kind 仅支持 image / audio / model / file");
    std::optional<std::int64_t> note_id;
    if (in.note_id != 0) note_id = to_i64_clamped(in.note_id);
    if (*kind == UploadKind::File && note_id) co_await check_note_access(state, caller, NoteId{*note_id}, "edit");
    KindLimits limits = limits_of(*kind, state.config.attachments->note_attachment_max_mb);
    if (in.size > limits.max_size)
        throw bad_request("文件不能超过 " + int128_to_string(limits.max_size / 1'048'576) + "MB");
    // The clamped size has to be known before the plan is checked, because the client will cut by
    // that one.
    Int128 chunk = effective_chunk_size(in.chunk_size);
    if (in.total_chunks < 1 || in.total_chunks > limits.max_chunks) throw bad_request("分片数量不合法");
    // Allows up to a chunk of excess. With size 10 and chunk 4, four chunks pass (12 < 14) and
    // five do not (16). The limits above keep the product small; completion applies a stricter
    // test.
    if ((in.total_chunks - 1) * chunk >= in.size + chunk) throw bad_request("分片规划与文件大小不符");

    const fs::path root = upload_sessions_root(state);
    // One sweep per interval is enough: every session lives 72 hours anyway.
    std::int64_t now_s = unix_seconds(state.clock);
    std::int64_t due = state.uploads->sweep_due.load();
    // When several starts find the sweep due, one exchange succeeds and moves the time on by 600
    // seconds; the others carry on without sweeping.
    if (now_s >= due && state.uploads->sweep_due.compare_exchange_strong(due, now_s + kSweepEverySeconds)) {
        auto now = state.clock.now_utc();
        auto job = [root, now] { sweep_stale_upload_sessions(root, now); };
        co_await state.runtime.blocking(std::move(job));
    }

    // With a digest from the client an image already stored is answered at once, and no session is
    // created.
    if (*kind == UploadKind::Image && !in.sha256.empty()) {
        auto purpose = upload_purpose_name(in.purpose);
        if (!purpose) throw bad_request("图片用途不合法");
        if (auto earlier = co_await find_uploaded_image(state, caller, *purpose, in.sha256)) {
            const fs::path& uploads = state.config.paths->upload_dir;
            auto job = [&uploads, &earlier] { return stored_file_exists(uploads, *earlier); };
            if (co_await state.runtime.blocking(job))
                co_return upload_started("", chunk, in.total_chunks, session_image_out(*earlier, true));
        }
    }

    const fs::path user_dir = root / std::to_string(caller.value);
    auto count_job = [user_dir] {
        std::size_t n = 0;
        std::error_code ec;
        // Counts all entries. A user without a folder sets the error code and counts as 0.
        for (fs::directory_iterator it(user_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
        return n;
    };
    std::size_t open_sessions = co_await state.runtime.blocking(count_job);
    if (open_sessions >= kMaxOpenSessions) throw too_many_requests("操作过于频繁，请 60 秒后重试", 60);

    UploadSessionMeta meta{in, note_id};
    // Later steps take the chunk size from the record, so the clamped figure has to replace the
    // requested one.
    meta.chunk_size = chunk;
    meta.created_at = unix_seconds(state.clock);
    std::string id = random_hex(16);
    std::string text = py_json_text(upload_meta_to_py(meta), PyJsonStyle::Spaced);
    fs::path dir = upload_session_dir(root, caller, id);
    // The record is written last, because it is what makes the session visible to the other calls.
    // O_EXCL makes an existing record an error instead of overwriting it.
    auto create = [dir, text]() -> std::error_code {
        std::error_code ec;
        fs::create_directories(dir / "parts", ec);
        if (ec) return ec;
        int fd = ::open((dir / "meta.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return {errno, std::generic_category()};
        std::error_code failed;
        for (std::size_t off = 0; off < text.size() && !failed;) {
            ssize_t w = ::write(fd, text.data() + off, text.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) failed = {errno, std::generic_category()};
            else off += static_cast<std::size_t>(w);
        }
        if (::close(fd) != 0 && !failed) failed = {errno, std::generic_category()};
        return failed;
    };
    if (auto ec = co_await state.runtime.blocking(create)) throw io_error_to_internal(ec);
    co_return upload_started(id, chunk, in.total_chunks, std::nullopt);
}

// Writes the body to a temporary file and renames it once its length is accepted, so a broken
// transfer never counts as a received chunk. Chunks may come in any order and may be sent again.
Task<ChunkReceived> put_upload_chunk(Process& state, CallerId caller, std::string upload_id, ChunkIndex chunk_index,
                                   http::UploadBody chunk) {
    const std::int64_t index = chunk_index.value;
    const fs::path root = upload_sessions_root(state);
    auto read_job = [root, caller, upload_id] { return read_upload_session(root, caller, upload_id); };
    auto meta = co_await state.runtime.blocking(read_job);
    if (!meta) throw not_found(kNoSession);
    if (index < 0 || index >= meta->total_chunks) throw bad_request("分片序号越界");
    const Int128 longest = meta->chunk_size + kChunkSlack;
    auto too_long = [] { return AppError::from_json_text(ErrorKind::PayloadTooLarge, "\"分片过大\""); };
    if (chunk.too_large()) throw too_long();

    fs::path dir = upload_session_dir(root, caller, upload_id);
    fs::path parts = dir / "parts";
    std::string name = chunk_name(index);
    auto create = [parts, name] {
        std::error_code ec;
        fs::create_directories(parts, ec);
        if (ec) throw std::system_error(ec, "create of an upload's parts folder");
        // The random part keeps two transfers of the same chunk apart; the one renamed last stays.
        fs::path p = parts / (name + "." + random_hex_prefix(6) + ".tmp");
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create of an upload part");
        ::close(fd);
        return StagedFile(p);
    };
    StagedFile temp = co_await state.runtime.blocking(create);
    {
        // No digest per chunk, as join_chunks hashes the whole file. The block ends the writer
        // before the file is renamed.
        StagedWriter writer(state.runtime, *state.disk_floor, temp, false);
        http::RequestBody body(state.runtime, chunk);
        std::string buf(1 << 16, '\0');
        for (;;) {
            std::size_t n = co_await body.read(buf.data(), buf.size());
            if (n == 0) break;
            // Tested before the piece is appended, so an endless body is stopped early.
            if (Int128(temp.size + n) > longest) throw too_long();
            co_await writer.append(std::string_view(buf.data(), n));
        }
        // Asked again because the flag may have been raised while the body was being read.
        if (body.too_large()) throw too_long();
        co_await writer.finish();
    }
    // With three chunks, 0 and 1 must be full and 2 may be shorter. Bytes within the slack pass
    // here, but completion compares the joined size with the declared one.
    if (index < meta->total_chunks - 1 && Int128(temp.size) < meta->chunk_size)
        throw bad_request("非末尾分片长度不足");
    fs::path final_path = parts / (name + ".part");
    auto commit = [&temp, final_path, dir] {
        std::error_code ec;
        // Replaces an earlier file of the same index, so a chunk sent twice still counts once. The
        // release follows only after success; until then a failure removes the temporary file.
        fs::rename(temp.path(), final_path, ec);
        if (ec) throw std::system_error(ec, "rename of an assembled upload");
        temp.release();
        return list_received_chunks(dir).size();
    };
    std::size_t received = co_await state.runtime.blocking(commit);
    co_return ChunkReceived{static_cast<std::int64_t>(received)};
}

Task<UploadStatus> get_upload_status(Process& state, CallerId caller, std::string upload_id) {
    const fs::path root = upload_sessions_root(state);
    auto job = [root, caller, upload_id]() -> std::optional<std::pair<UploadSessionMeta, std::vector<std::int64_t>>> {
        auto meta = read_upload_session(root, caller, upload_id);
        if (!meta) return std::nullopt;
        return std::make_pair(*meta, list_received_chunks(upload_session_dir(root, caller, upload_id)));
    };
    auto found = co_await state.runtime.blocking(job);
    if (!found) throw not_found(kNoSession);
    co_return UploadStatus{{found->first.total_chunks}, {found->first.chunk_size}, std::move(found->second)};
}

Task<UploadCancelled> delete_upload_session(Process& state, CallerId caller, std::string upload_id) {
    // Only the form of the id is tested. A session that is already gone is answered like one just
    // removed, so cancelling can be repeated.
    if (!is_valid_upload_id(upload_id)) throw not_found("上传会话不存在");
    fs::path dir = upload_session_dir(upload_sessions_root(state), caller, upload_id);
    auto job = [dir] {
        std::error_code ec;
        auto st = fs::symlink_status(dir, ec);
        if (ec) return;
        if (fs::is_symlink(st)) fs::remove(dir, ec);  // the link itself, never its target
        else if (fs::is_directory(st)) fs::remove_all(dir, ec);
    };
    co_await state.runtime.blocking(std::move(job));
    co_return UploadCancelled{};
}

// Claims the session, joins its chunks, checks the result and stores it by kind. Before the join
// is done, missing chunks or a disk error put the record back for another try. A wrong plan, a
// mismatch or any outcome of the storing step removes the session for good.
Task<UploadFinished> finish_chunked_upload(Process& state, CallerId caller, std::string upload_id) {
    const fs::path root = upload_sessions_root(state);
    auto read_job = [root, caller, upload_id] { return read_upload_session(root, caller, upload_id); };
    auto meta_found = co_await state.runtime.blocking(read_job);
    if (!meta_found) throw not_found(kNoSession);
    const UploadSessionMeta meta = *meta_found;
    fs::path dir = upload_session_dir(root, caller, upload_id);

    // Claiming the record makes this completion the only one; a loser finds no session.
    fs::path record = dir / "meta.json";
    fs::path claimed = dir / "meta.claimed";
    // Of two completions at once, one rename succeeds and the other finds no record. Until it is
    // put back, chunk and status calls find no session either.
    auto claim = [record, claimed] {
        std::error_code ec;
        fs::rename(record, claimed, ec);
        return !ec;
    };
    if (!co_await state.runtime.blocking(claim)) throw not_found(kNoSession);
    // A coroutine lambda reads its captures from the closure object, so that object must live
    // until the task ends; here it stays in the enclosing frame.
    auto put_back = [&state, record, claimed]() -> Task<void> {
        auto job = [record, claimed] {
            std::error_code ec;
            fs::rename(claimed, record, ec);
        };
        co_await state.runtime.blocking(std::move(job));
    };
    auto drop_session = [&state, dir]() -> Task<void> {
        auto job = [dir] { remove_tree(dir); };
        co_await state.runtime.blocking(std::move(job));
    };

    auto count_job = [dir] { return list_received_chunks(dir).size(); };
    std::size_t present = co_await state.runtime.blocking(count_job);
    // A count is enough because put_upload_chunk accepts only indexes below the total and each
    // index has one file.
    if (Int128(present) != meta.total_chunks) {
        co_await put_back();
        throw conflict("分片未收齐（" + std::to_string(present) + "/" + int128_to_string(meta.total_chunks) + "）");
    }
    // The chunks before the last must leave something for it. With size 10 and chunk 4, three
    // chunks pass (8 < 10) and four do not (12).
    if (meta.total_chunks >= 2 && meta.chunk_size * (meta.total_chunks - 1) >= meta.size) {
        co_await drop_session();
        throw bad_request("分片规划与文件大小不符");
    }

    auto stage_job = [root = state.config.paths->upload_dir] { return create_staged_file(root); };
    StagedFile file = co_await state.runtime.blocking(stage_job);
    auto join_job = [&floor = *state.disk_floor, &file, parts = dir / "parts", total = meta.total_chunks] {
        return join_chunks(floor, parts, total, file);
    };
    if (auto ec = co_await state.runtime.blocking(join_job)) {
        co_await put_back();
        // The value is read as an errno number, which holds only in the generic category. A
        // refused reservation in join_chunks arrives here as "no space" too.
        if (ec.category() == std::generic_category() && is_full_volume_error(ec.value())) throw disk_floor_refusal();
        throw io_error_to_internal(ec);
    }
    // Final, since joining the same chunks again would give the same bytes.
    if (Int128(file.size) != meta.size || (!meta.sha256.empty() && file.sha256 != meta.sha256)) {
        co_await drop_session();
        throw bad_request("分片拼装校验不符，请重新上传");
    }

    // co_await is not allowed inside a catch handler, so the outcome is kept in these three and
    // the session is dropped after the block.
    std::optional<UploadFinished> answer;
    std::optional<StoreFailure> refused;
    std::optional<AppError> failed;
    try {
        answer = co_await run_kind_step(state, caller, meta, file);
    } catch (const StoreFailure& f) {
        refused = f;
    } catch (const AppError& e) {
        failed = e;
    } catch (const std::exception& e) {
        failed = internal_error(e.what());
    }
    // Dropped whether or not the file was stored: its chunks may already have become the joined
    // file, so there is nothing to put back.
    co_await drop_session();
    if (refused) throw bad_request(refused->refusal);
    if (failed) store_failed(*failed);
    co_return std::move(*answer);
}

}  // namespace pagelark::services
