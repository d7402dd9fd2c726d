/*
 * Reads a zip package from a memory buffer through libzip, giving access to entry names, sizes and
 * data. claimed_entries works on the raw bytes alone, so it can be asked before open builds an
 * archive object. Entries are addressed by index, which locate finds from a name. read only
 * collects what stream delivers, so both apply the same size checks.
 */
#include "services/backup/restore_zip.hpp"

#include <zip.h>

#include <algorithm>
#include <array>

namespace pagelark::services::backup {

void PackageZip::Closer::operator()(zip* z) const {
    // zip_discard closes the archive without writing anything and also releases the source it
    // owns.
    if (z) zip_discard(z);
}

PackageZip::~PackageZip() = default;

std::variant<PackageZip, std::string> PackageZip::open(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer; it reads the caller's bytes in place.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return text;
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        // A failed open leaves the source with the caller, so it is freed here. After a successful
        // open the archive owns it, and freeing it as well would be a double free.
        zip_source_free(src);
        return text;
    }
    zip_error_fini(&err);
    zip_int64_t n = zip_get_num_entries(z, 0);
    // A negative count becomes 0 first, as the cast would turn it into a huge number.
    return PackageZip(z, n < 0 ? 0 : static_cast<std::uint64_t>(n));
}

namespace {

// Takes the highest byte first and shifts it up, so the bytes 34 12 (hex) give 0x1234. The caller
// must make sure that at + width lies within bytes. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

}  // namespace

std::optional<std::uint64_t> PackageZip::claimed_entries(std::string_view bytes) {
    // The end record is in the last 22 + 65,535 (comment) bytes; a zip64
    // locator of 20 bytes just before it points at the zip64 end record.
    constexpr std::size_t kEnd = 22, kLocator = 20, kEnd64 = 56, kMaxComment = 65535;
    if (bytes.size() < kEnd) return std::nullopt;
    std::optional<std::uint64_t> most;
    // The size is compared before the second subtraction, so it cannot wrap below zero. For
    // 100,000 bytes the search goes down to 99,978 - 65,535 = 34,443.
    const std::size_t lowest = bytes.size() - kEnd > kMaxComment ? bytes.size() - kEnd - kMaxComment : 0;
    // Starts one too high because the condition decrements before the body runs: the first
    // position tried is size - 22 and the last is lowest itself.
    for (std::size_t at = bytes.size() - kEnd + 1; at-- > lowest;) {
        // The search does not stop at a match, since an archive comment can contain the same
        // signature; the largest count wins.
        if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
        // The two fields are the entries on this disk and in total. At 2 bytes each they cannot
        // exceed 65,535, so larger counts come from the zip64 record.
        std::uint64_t count = std::max(little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2));
        if (at >= kLocator && bytes.compare(at - kLocator, 4, "PK\x06\x07") == 0) {
            const std::uint64_t end64 = little_endian(bytes, at - kLocator + 8, 8);
            // The size test comes first so that the subtraction cannot wrap. An offset that passes
            // leaves 56 readable bytes, which covers both 8-byte counts at 24 and 32.
            if (bytes.size() >= kEnd64 && end64 <= bytes.size() - kEnd64 && bytes.compare(end64, 4, "PK\x06\x06") == 0)
                count = std::max({count, little_endian(bytes, end64 + 24, 8), little_endian(bytes, end64 + 32, 8)});
        }
        most = std::max(most.value_or(0), count);
    }
    return most;
}

std::optional<std::string> PackageZip::name(std::uint64_t index) const {
    auto view = name_view(index);
    if (!view) return std::nullopt;
    return std::string(*view);
}

std::optional<std::string_view> PackageZip::name_view(std::uint64_t index) const {
    const char* n = zip_get_name(z_.get(), index, ZIP_FL_ENC_RAW);
    if (!n) return std::nullopt;
    return std::string_view(n);
}

std::uint64_t PackageZip::declared_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip flags in valid which fields it filled in. With an unknown size reported as 0, stream
    // rejects the entry at its first byte of data.
    if (zip_stat_index(z_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
}

std::uint64_t PackageZip::packed_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) return 0;
    return st.comp_size;
}

std::optional<std::uint64_t> PackageZip::locate(std::string_view name) const {
    // Entry names are C strings: one with a NUL names no entry, not its prefix.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // The view need not end in a NUL, which the C call requires.
    std::string n(name);
    zip_int64_t i = zip_name_locate(z_.get(), n.c_str(), ZIP_FL_ENC_RAW);
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

std::optional<EntryReadError> PackageZip::stream(std::uint64_t index, const Sink& sink, std::uint64_t limit) const {
    const std::uint64_t declared = declared_size(index);
    zip_file_t* f = zip_fopen_index(z_.get(), index, 0);
    if (!f) return EntryReadError{true, zip_strerror(z_.get())};
    std::array<char, 65536> buf;
    std::uint64_t total = 0;
    std::optional<EntryReadError> failure;
    for (;;) {
        zip_int64_t got = zip_fread(f, buf.data(), buf.size());
        // A checksum mismatch found at the end of the data also arrives here as a negative result.
        if (got < 0) {
            failure = EntryReadError{false, zip_file_strerror(f)};
            break;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // Checked before the sink is called, so the chunk that crosses a bound is not passed on.
        if (total > declared || total > limit) {
            failure = EntryReadError{false, "data longer than declared"};
            break;
        }
        sink(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
    zip_fclose(f);
    return failure;
}

std::variant<std::string, EntryReadError> PackageZip::read(std::uint64_t index, std::uint64_t limit) const {
    std::string out;
    // The declared size is only a claim, so it does not decide the allocation alone: a claim of
    // 400,000,000 reserves 16,777,216 bytes and the string grows with the real data.
    out.reserve(static_cast<std::size_t>(std::min({declared_size(index), kMaxFirstBuffer, limit})));
    auto err = stream(index, [&](std::string_view chunk) { out.append(chunk); }, limit);
    if (err) return std::move(*err);
    return out;
}

}  // namespace pagelark::services::backup
