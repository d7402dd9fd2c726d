#pragma once
// Read-only access to an uploaded package held in memory (or mapped): the
// central directory with raw member names, and bounded reads of an entry
// that check its CRC-32 and never yield more than the entry declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct zip;

namespace pagelark::services::backup {

// An unpacked package may not declare more than this in all, nor one entry
// more than kMaxEntryBytes: both hold a bomb's work and memory to a bound.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2'147'483'648;
inline constexpr std::uint64_t kMaxEntryBytes = 524'288'000;
// The first buffer of an entry read into memory, whatever it declares.
inline constexpr std::uint64_t kMaxFirstBuffer = 16'777'216;

struct EntryReadError {
    bool open_failed = false;  // the entry could not be opened at all
    std::string text;
};

class PackageZip {
public:
    // The bytes must outlive the archive; the error text of the zip reader
    // when they are no zip.
    static std::variant<PackageZip, std::string> open(std::string_view bytes);

    PackageZip(PackageZip&&) noexcept = default;
    PackageZip& operator=(PackageZip&&) noexcept = default;
    ~PackageZip();

    // The entry count that the end records of `bytes` claim (the largest
    // where there are several candidates), read without opening the
    // archive; none when no end record is found.
    static std::optional<std::uint64_t> claimed_entries(std::string_view bytes);

    std::uint64_t size() const { return entries_; }
    // Raw bytes of the name (no encoding guessed); none when unreadable.
    std::optional<std::string> name(std::uint64_t index) const;
    // The same, as a view that lives as long as the archive.
    std::optional<std::string_view> name_view(std::uint64_t index) const;
    // The declared unpacked size (0 when unknown).
    std::uint64_t declared_size(std::uint64_t index) const;
    // The size of the entry's data in the archive (0 when unknown).
    std::uint64_t packed_size(std::uint64_t index) const;
    // The first entry of exactly this raw name.
    std::optional<std::uint64_t> locate(std::string_view name) const;

    using Sink = std::function<void(std::string_view)>;
    // Feeds the entry's data to `sink` in chunks up to its end, where the
    // CRC-32 is checked. A read past the declared size, or past `limit`,
    // fails; the sink has then seen part of the data.
    std::optional<EntryReadError> stream(std::uint64_t index, const Sink& sink,
                                         std::uint64_t limit = kMaxEntryBytes) const;
    // The whole entry in memory, within the same bounds.
    std::variant<std::string, EntryReadError> read(std::uint64_t index, std::uint64_t limit = kMaxEntryBytes) const;

private:
    struct Closer {
        void operator()(zip* z) const;
    };
    explicit PackageZip(zip* z, std::uint64_t entries) : z_(z), entries_(entries) {}
    std::unique_ptr<zip, Closer> z_;
    std::uint64_t entries_ = 0;
};

// A zip entry name of a folder.
inline bool is_directory_name(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace pagelark::services::backup
