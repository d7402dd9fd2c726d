/*
 * Makes the files that backup tests start from: plain files, zip archives, damaged copies and
 * files of a chosen age. write_file does the plain writing for the other helpers too, replacing
 * whatever the path held.
 */
#include "support/backup_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <stdexcept>

#include "services/server_backup/packages.hpp"

namespace pagelark::test {

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(path.parent_path());
    if (entries.empty()) {
        // libzip writes no file for an empty archive: the bare end record.
        write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : entries) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close.
        // The loop must therefore bind entries by reference; a copy would be gone by then.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        auto idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) throw std::runtime_error("zip_file_add failed");
        // Stored uncompressed, content appears verbatim in the archive, where flip_byte_of can
        // find it.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Changes one bit in the first match's first byte and keeps the length: needle "abc" becomes "Abc"
// (0x61 to 0x41).
void flip_byte_of(const fs::path& path, std::string_view needle) {
    std::string data = read_file(path);
    auto at = data.find(needle);
    if (at == std::string::npos) throw std::runtime_error("needle not in file");
    data[at] = static_cast<char>(data[at] ^ 0x20);
    write_file(path, data);
}

void write_file(const fs::path& path, std::string_view text, bool executable) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Sets access and modification time alike, in whole seconds: an age of 3600 s dates the file an
// hour back.
void set_age(const fs::path& path, std::chrono::seconds age) {
    auto now = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string sha256_hex_of_file(const fs::path& path) {
    return services::server_backup::sha256_file_hex(path).value_or("");
}

}  // namespace pagelark::test
