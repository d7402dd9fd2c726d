/*
 * Builds zip archives in memory, damages them on request, and writes the text of note files and
 * manifests. zip_bytes goes through libzip, while tiny_members_zip writes each record itself:
 * local headers and data go to one string, the central directory to a second that is appended
 * after the last member. patch_declared_size and flip_byte change a finished archive in place and
 * throw when they find nothing to change.
 */
#include "support/restore_fixtures.hpp"

#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace pagelark::test {

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open_from_source failed");
    // zip_close drops the archive's own reference to the buffer; this extra one keeps the written
    // bytes readable until zip_source_free below.
    zip_source_keep(target);
    for (const auto& e : entries) {
        if (e.name.ends_with('/')) {
            zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // With the last argument 0 libzip does not take over the bytes, and it reads them only in
        // zip_close, so `entries` must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
        // Guessed: a name that is no valid UTF-8 is stored as its raw bytes.
        auto idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
        // Level 1 is the fastest deflate setting.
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

// Appends the low `bytes` bytes of v, lowest first, as zip fields require: add_le(s, 0x0800, 2)
// adds 00 then 08. Higher bytes are dropped, so the value must fit the width.
void add_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string tiny_members_zip(const std::vector<ZipEntry>& entries, std::size_t tiny) {
    std::string out;
    std::string central;
    std::uint64_t count = 0;
    auto add = [&](std::string_view name, std::string_view data) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the local header is written, because the central entry must point at the
        // header's first byte.
        const std::uint64_t offset = out.size();
        // Local header: version 2.0, UTF-8 names, stored, dated 1980-01-01.
        add_le(out, 0x04034b50, 4);
        add_le(out, 20, 2);
        add_le(out, 0x0800, 2);
        add_le(out, 0, 2);
        add_le(out, 0, 2);
        add_le(out, 0x21, 2);
        add_le(out, crc, 4);
        // The compressed and unpacked sizes are equal because members are stored.
        add_le(out, data.size(), 4);
        add_le(out, data.size(), 4);
        add_le(out, name.size(), 2);
        add_le(out, 0, 2);
        out += name;
        out += data;
        add_le(central, 0x02014b50, 4);
        add_le(central, (3 << 8) | 20, 2);  // made on Unix
        add_le(central, 20, 2);
        add_le(central, 0x0800, 2);
        add_le(central, 0, 2);
        add_le(central, 0, 2);
        add_le(central, 0x21, 2);
        add_le(central, crc, 4);
        add_le(central, data.size(), 4);
        add_le(central, data.size(), 4);
        add_le(central, name.size(), 2);
        add_le(central, 0, 2);
        add_le(central, 0, 2);
        add_le(central, 0, 2);
        add_le(central, 0, 2);
        // The upper 16 bits hold the Unix mode, here a regular file with permissions 0644.
        add_le(central, 0100644u << 16, 4);
        add_le(central, offset, 4);
        central += name;
        ++count;
    };
    for (const auto& e : entries) add(e.name, e.bytes);
    for (std::size_t i = 0; i < tiny; ++i) add("assets/" + std::to_string(i) + ".png", "x");
    const std::uint64_t central_at = out.size();
    out += central;
    // In the 16-bit count 0xffff is the marker for "see the zip64 record", so a zip of exactly
    // 65,535 members already needs that record.
    const bool zip64 = count > 0xfffe;
    if (zip64) {
        const std::uint64_t end64_at = out.size();
        add_le(out, 0x06064b50, 4);
        // The record's size leaves out its signature and this field itself: 2+2+4+4 and four
        // 8-byte values make 44.
        add_le(out, 44, 8);
        add_le(out, 45, 2);
        add_le(out, 45, 2);
        add_le(out, 0, 4);
        add_le(out, 0, 4);
        add_le(out, count, 8);
        add_le(out, count, 8);
        add_le(out, central.size(), 8);
        add_le(out, central_at, 8);
        // The locator tells a reader where the zip64 record starts; it has to stand directly
        // before the classic end record.
        add_le(out, 0x07064b50, 4);
        add_le(out, 0, 4);
        add_le(out, end64_at, 8);
        add_le(out, 1, 4);
    }
    add_le(out, 0x06054b50, 4);
    add_le(out, 0, 2);
    add_le(out, 0, 2);
    add_le(out, zip64 ? 0xffff : count, 2);
    add_le(out, zip64 ? 0xffff : count, 2);
    add_le(out, central.size(), 4);
    add_le(out, central_at, 4);
    add_le(out, 0, 2);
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
    // Goes byte by byte instead of following offsets, and patches each header that matches. The
    // name length is compared first, so "a.md" does not match an entry called "a.md.bak".
    for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && get16(zip, at + 26) == name.size() &&
            zip.compare(at + 30, name.size(), name) == 0) {
            // The unpacked size lies at offset 22 in a local header and at 24 in a central one;
            // the data and its CRC stay as they were.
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
    // Flipping one bit always changes the byte and keeps the length, so offsets still hold: 'A'
    // (0x41) becomes 'a' (0x61), and a second flip restores it.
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
