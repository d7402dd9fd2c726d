#include "services/backup/restore_zip.hpp"

#include <zip.h>

#include <algorithm>
#include <array>

namespace pagelark::services::backup {

void PackageZip::Closer::operator()(zip* z) const {
    if (z) zip_discard(z);
}

PackageZip::~PackageZip() = default;

std::variant<PackageZip, std::string> PackageZip::open(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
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
        zip_source_free(src);
        return text;
    }
    zip_error_fini(&err);
    zip_int64_t n = zip_get_num_entries(z, 0);
    return PackageZip(z, n < 0 ? 0 : static_cast<std::uint64_t>(n));
}

std::optional<std::string> PackageZip::name(std::uint64_t index) const {
    const char* n = zip_get_name(z_.get(), index, ZIP_FL_ENC_RAW);
    if (!n) return std::nullopt;
    return std::string(n);
}

std::uint64_t PackageZip::declared_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
}

std::optional<std::uint64_t> PackageZip::locate(std::string_view name) const {
    // Entry names are C strings: one with a NUL names no entry, not its prefix.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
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
        if (got < 0) {
            failure = EntryReadError{false, zip_file_strerror(f)};
            break;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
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
    out.reserve(static_cast<std::size_t>(std::min({declared_size(index), kMaxFirstBuffer, limit})));
    auto err = stream(index, [&](std::string_view chunk) { out.append(chunk); }, limit);
    if (err) return std::move(*err);
    return out;
}

}  // namespace pagelark::services::backup
