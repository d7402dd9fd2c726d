#include "support/restore_fixtures.hpp"

#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace pagelark::test {

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open_from_source failed");
    zip_source_keep(target);
    for (const auto& e : entries) {
        if (e.name.ends_with('/')) {
            zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
        // Guessed: a name that is no valid UTF-8 is stored as its raw bytes.
        auto idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    zip_stat_t st;
    zip_source_stat(target, &st);
    std::string out(st.size, '\0');
    zip_source_open(target);
    zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
    zip_source_free(target);
    return out;
}

namespace {

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

void patch_declared_size(std::string& zip, std::string_view name, std::uint32_t size) {
    bool local = false, central = false;
    for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && get16(zip, at + 26) == name.size() &&
            zip.compare(at + 30, name.size(), name) == 0) {
            put32(zip, at + 22, size);
            local = true;
        }
        if (zip.compare(at, 4, "PK\x01\x02") == 0 && get16(zip, at + 28) == name.size() &&
            zip.compare(at + 46, name.size(), name) == 0) {
            put32(zip, at + 24, size);
            central = true;
        }
    }
    if (!local || !central) throw std::runtime_error("entry not found: " + std::string(name));
}

void flip_byte(std::string& zip, std::string_view needle) {
    auto at = zip.find(needle);
    if (at == std::string::npos) throw std::runtime_error("needle not found");
    zip[at] = static_cast<char>(zip[at] ^ 0x20);
}

std::string note_file(std::int64_t id, std::string_view title, std::string_view front, std::string_view content) {
    return "---\nid: " + std::to_string(id) + "\ntitle: \"" + std::string(title) + "\"\n" + std::string(front) +
           "---\n\n" + std::string(content);
}

std::string manifest_json(std::string_view counts) {
    return "{\n  \"app\": \"Pagelark\",\n  \"kind\": \"user-backup\",\n  \"format_version\": 2,\n"
           "  \"exported_at\": \"2024-05-06T09:02:03\",\n  \"counts\": " +
           std::string(counts) + "\n}";
}

}  // namespace pagelark::test
