#pragma once
// The text side of the WebDAV client: URLs below the base URL, the tolerant
// scanner of PROPFIND answers, and the dates of their listings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/backup/package_upload.hpp"

namespace pagelark::services::user_backup {

// "/" appended when missing; an empty base becomes "/".
std::string webdav_base_url(std::string_view base);
// The base URL and the path's pieces (empty and "." pieces dropped), each
// percent-encoded as UTF-8 bytes (letters, digits and "-._~" kept).
std::string join_webdav_url(std::string_view base_url, std::string_view path);

struct MultistatusEntry {
    std::string href;
    std::optional<std::string> content_length;
    std::optional<std::string> last_modified;
    bool is_collection = false;
};

// Document order; local names only, only the first propstat of a response
// counts. "no elements found" when the text has no "<".
std::variant<std::vector<MultistatusEntry>, std::string> parse_webdav_multistatus(std::string_view text);

// The five XML entities and numeric references; anything else stays as written.
std::string decode_xml_entities(std::string_view text);

// An RFC 2822 date as "%Y-%m-%dT%H:%M:%S" in its own offset, then "+hh:mm"
// ("-0000" gives no offset); none when unreadable.
std::optional<std::string> http_date_to_iso(std::string_view text);

// The listing of `dir` from a PROPFIND answer's text: the folder itself left
// out, names percent-decoded, sizes and dates read leniently.
std::variant<std::vector<backup::WebdavEntry>, std::string> webdav_entries_from_multistatus(std::string_view text,
                                                                                             std::string_view dir);

}  // namespace pagelark::services::user_backup
