#pragma once
// Backup packages built in memory for the restore tests: zips written with
// libzip (deflate, or stored so that data bytes can be found and patched),
// zips of very many tiny members written directly, note files, and patches
// of the sizes an entry declares.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool store = false;  // uncompressed, so its bytes appear in the archive as they are
};

std::string zip_bytes(const std::vector<ZipEntry>& entries);
// A zip of `entries` followed by `tiny` one-byte members "assets/<i>.png",
// every member stored, written directly (a zip64 end record past 65,535
// members): fast for packages of hundreds of thousands of members.
std::string tiny_members_zip(const std::vector<ZipEntry>& entries, std::size_t tiny);
// Sets the unpacked size the entry declares, in its local and central headers.
void patch_declared_size(std::string& zip, std::string_view name, std::uint32_t size);
// Flips one byte of the first occurrence of `needle`.
void flip_byte(std::string& zip, std::string_view needle);

// A note file as the package writer lays it out; `front` holds extra
// front-matter lines ("key: value\n" each).
std::string note_file(std::int64_t id, std::string_view title, std::string_view front = "",
                      std::string_view content = "body");
// {"app": "Pagelark", "kind": "user-backup", ...} with the given counts object text.
std::string manifest_json(std::string_view counts = "{}");

}  // namespace pagelark::test
