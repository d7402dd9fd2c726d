/*
 * Names, checks and stores e-book files by the SHA-256 of their content. Bytes go to a temporary
 * file in the user's folder, and commit_ebook_temp flushes and renames it into place;
 * save_ebook_file runs that path for bytes in memory. The returned format and checksum are what
 * ebook_file_path later needs to find the file again. The file functions take no lock themselves:
 * callers get theirs from EbookGates and hold the lease while they work.
 */
#include "services/reading/ebook_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <system_error>

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/accounts/crypto.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/notes/note_search.hpp"
#include "services/request_waits.hpp"

namespace pagelark::services::reading {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called right after the system call that failed.
[[noreturn]] void throw_errno(std::string_view what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " of an e-book file");
}

// Up to `n` bytes from the start of the file.
std::string read_head(const fs::path& file, std::size_t n) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw_errno("open");
    std::string out(n, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted, so it repeats until `n` bytes or
    // the end of the file. The resize below then drops the unused zeros, and a short file fails
    // the checks by its length.
    while (got < n) {
        ssize_t r = ::read(in.fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw_errno("read");
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t r = ::write(fd, bytes.data(), bytes.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw_errno("write");
        // A write may take only part of the bytes; the rest goes out on the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(r));
    }
}

bool is_blank_byte(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// The first non-blank byte must be "<" and lie within the first four bytes. Three blanks and "<"
// pass, four blanks and "<" don't. A byte order mark uses three of the four, so "<" must follow it
// directly.
bool fb2_head_ok(std::string_view bytes) {
    std::string_view window = bytes.substr(0, 4);
    if (bytes.size() >= 3 && window.substr(0, 3) == "\xEF\xBB\xBF") window.remove_prefix(3);
    for (char ch : window) {
        if (is_blank_byte(static_cast<unsigned char>(ch))) continue;
        return ch == '<';
    }
    return false;
}

// "version" reads as 1: a number equal to 1, true, or a text whose decimal reading is 1.
bool version_is_one(const PyValue& v) {
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() == 1;
    if (v.is_float()) return v.as_float() == 1.0;
    if (v.is_str()) {
        auto text = utf8::trim(v.as_str());
        if (text.empty()) return false;
        std::string s(text);
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(s.c_str(), &end);
        // The whole text must be read as a number: " 1.0 " (trimmed above) and "1e0" pass, "1x"
        // doesn't.
        if (end != s.c_str() + s.size()) return false;
        // strtod also takes hexadecimal and "inf"; a decimal reading only.
        for (char c : s)
            if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
        return d == 1.0;
    }
    return false;
}

bool plkbook_ok(std::string_view bytes) {
    // Invalid UTF-8 goes through a lossy conversion before parsing, so bad bytes alone don't
    // decide the result. Members other than the three below are ignored.
    auto parsed = parse_py_json(utf8::lossy(bytes));
    if (!parsed.ok() || !parsed.value.is_obj()) return false;
    const PyValue* format = parsed.value.find("format");
    const PyValue* version = parsed.value.find("version");
    const PyValue* content = parsed.value.find("content");
    return format && format->is_str() && format->as_str() == "pagelark-ebook" && version && version_is_one(*version) &&
           content && content->is_str();
}

bool is_mobi_family(std::string_view format) {
    return format == "mobi" || format == "azw3" || format == "azw" || format == "prc";
}

// Compiled once, on first use. Only lower-case hex digits match, so a checksum that passes holds
// no dot or slash when it becomes part of a path.
const std::regex& sha256_pattern() {
    static const std::regex re("^[a-f0-9]{64}$");
    return re;
}

}  // namespace

bool is_ebook_format(std::string_view format) noexcept {
    return std::find(kEbookFormats.begin(), kEbookFormats.end(), format) != kEbookFormats.end();
}

std::string ebook_extension(std::string_view file_name) {
    while (!file_name.empty() && (file_name.back() == '/' || file_name.back() == '\\')) file_name.remove_suffix(1);
    auto slash = file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    auto dot = file_name.rfind('.');
    // A name with no dot, only a leading dot or a final dot has no extension. "books/Novel.EPUB/"
    // gives "epub", "a.tar.gz" gives "gz", and ".epub" and "a." give "".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "";
    return unicode_lower(file_name.substr(dot + 1));
}

// No value means accepted. That includes "txt" and formats this function doesn't know, so
// is_ebook_format has to be tested separately.
std::optional<std::string> check_ebook_bytes(std::string_view format, std::string_view bytes) {
    if (format == "epub" || format == "cbz") {
        if (bytes.size() >= 2 && bytes.substr(0, 2) == "PK") return std::nullopt;
        return std::string(format == "epub" ? "Invalid EPUB file" : "Invalid CBZ file");
    }
    if (is_mobi_family(format)) {
        // The eight-byte mark starts at offset 60 and ends at 68, hence the least size here and
        // the 68 bytes that check_ebook_file reads.
        if (bytes.size() >= 68 && bytes.substr(60, 8) == "BOOKMOBI") return std::nullopt;
        return std::string("Invalid MOBI/AZW3 file");
    }
    if (format == "fb2") {
        if (fb2_head_ok(bytes)) return std::nullopt;
        return std::string("Invalid FB2 file");
    }
    if (format == "plkbook") {
        if (plkbook_ok(bytes)) return std::nullopt;
        return std::string("Invalid ebook file");
    }
    return std::nullopt;
}

std::optional<std::string> check_ebook_file(const fs::path& file, std::uint64_t size, std::string_view format) {
    // Each amount must cover what check_ebook_bytes looks at for that format. The JSON e-book is
    // read whole because it has to be parsed; "txt" returns without opening the file.
    std::size_t need = 0;
    if (format == "epub" || format == "cbz") need = 2;
    else if (is_mobi_family(format)) need = 68;
    else if (format == "fb2") need = 4;
    else if (format == "plkbook") need = static_cast<std::size_t>(size);
    else return std::nullopt;
    return check_ebook_bytes(format, read_head(file, need));
}

fs::path ebooks_root(const fs::path& data_dir) { return data_dir / "ebooks"; }

fs::path ebook_user_dir(const fs::path& data_dir, CallerId caller) {
    return ebooks_root(data_dir) / std::to_string(caller.value);
}

std::string uuid4_hex() {
    std::string bytes = random_bytes(16);
    // Sets the version and variant bits: a byte 6 of 0xAB becomes 0x4B, a byte 8 of 0xFF becomes
    // 0xBF. The 13th hex digit is thus 4 and the 17th is 8, 9, a or b.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return to_hex(bytes);
}

fs::path ebook_temp_path(const fs::path& dir) { return dir / (uuid4_hex() + ".tmp"); }

void check_ebook_store_input(std::string_view format, std::uint64_t size) {
    if (!is_ebook_format(format) || size == 0 || size > kEbookMaxBytes)
        throw bad_request("Invalid ebook file (maximum 100 MB)");
}

bool commit_ebook_temp(const fs::path& temp, const fs::path& stored) {
    std::error_code ec;
    // Asked before the rename, after which the answer would be true for new files too. A failed
    // lookup counts as not there.
    bool existed = fs::is_regular_file(stored, ec);
    try {
        {
            // Flushed before the rename, so that after a crash the final name doesn't stand for
            // data that had not reached the disk. The inner block ends the descriptor's life
            // before the file is moved.
            UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
            if (f.fd < 0) throw_errno("open");
            if (::fsync(f.fd) != 0) throw_errno("fsync");
        }
        fs::rename(temp, stored);
    } catch (const std::exception& e) {
        // The error code form keeps a failed removal from replacing the error being reported.
        fs::remove(temp, ec);
        throw io_error_to_internal(e);
    }
    return existed;
}

EbookSaveOut ebook_save_result(std::string_view format, std::string_view sha256, std::uint64_t size) {
    return {std::string(format), std::string(sha256), static_cast<std::int64_t>(size), 1};
}

EbookSaveOut save_ebook_file(const fs::path& data_dir, CallerId caller, std::string_view bytes,
                        std::string_view format) {
    // Checks only the format name and the size. Whether the bytes fit the format is left to the
    // caller, through check_ebook_bytes.
    check_ebook_store_input(format, bytes.size());
    std::string sha = sha256_hex(bytes);
    fs::path dir = ebook_user_dir(data_dir, caller);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw io_error_to_internal(ec);
    // The temporary file sits in the destination folder, so the rename stays within one file
    // system and replaces the target in one step.
    fs::path temp = ebook_temp_path(dir);
    try {
        UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.fd < 0) throw_errno("create");
        write_all(out.fd, bytes);
    } catch (const std::exception& e) {
        fs::remove(temp, ec);
        throw io_error_to_internal(e);
    }
    // The same bytes in the same format give the same name, so saving twice replaces the file with
    // identical content. If this call fails, it removes the temporary file itself.
    commit_ebook_temp(temp, dir / (sha + "." + std::string(format)));
    return ebook_save_result(format, sha, bytes.size());
}

fs::path ebook_file_path(const fs::path& data_dir, CallerId caller, const PyValue& book) {
    std::string sha;
    if (const PyValue* v = book.find("sha256")) {
        if (!v->is_str()) throw internal_error("the checksum of a book is not a string");
        sha = v->as_str();
    }
    // A book with no "sha256" leaves `sha` empty, fails the pattern and gets 404. This runs before
    // the format is looked at, so a bad checksum gives 404 even if the format is a list.
    if (!std::regex_match(sha, sha256_pattern())) throw not_found("Ebook file not found");
    const PyValue* format = book.find("format");
    if (format && (format->is_arr() || format->is_obj())) throw internal_error("the format of a book is a list");
    if (!format || !format->is_str() || !is_ebook_format(format->as_str())) throw not_found("Ebook file not found");
    return ebook_user_dir(data_dir, caller) / (sha + "." + format->as_str());
}

bool remove_ebook_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    // remove gives false without an error when the file vanished after the test above; only a real
    // error throws.
    if (!fs::remove(path, ec) && ec) throw io_error_to_internal(ec);
    return true;
}

namespace {

constexpr std::string_view kEbooksBusy = "电子书服务繁忙，请稍后重试";
constexpr std::uint64_t kEbooksRetrySeconds = 10;

}  // namespace

Task<SemaphoreLease> EbookGates::enter_upload(Runtime& rt, const Event* gone) {
    auto slot = co_await uploads_.acquire_for(rt, wait, 1, gone);
    // An empty slot means the wait ran out or the client left; `gone` lets refuse_wait tell which.
    // On success the caller must keep the lease for as long as the upload runs.
    if (!slot) refuse_wait(gone, "an e-book upload", kEbooksBusy, kEbooksRetrySeconds);
    co_return slot;
}

Task<EbookGates::Hold> EbookGates::lock_file(Runtime& rt, CallerId caller, std::string_view checksum,
                                             const Event* gone) {
    // The colon keeps keys apart: user 1 with "23" and user 12 with "3" would otherwise both be
    // "123". The format isn't in the key, so one user's copies of the same bytes in two formats
    // share a lock.
    auto hold = co_await files_.acquire_for(rt, std::to_string(caller.value) + ":" + std::string(checksum), wait, 1, gone);
    if (!hold) refuse_wait(gone, "an e-book file", kEbooksBusy, kEbooksRetrySeconds);
    co_return hold;
}

}  // namespace pagelark::services::reading
