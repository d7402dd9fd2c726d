#pragma once
// Texts of a note seen through a share: upload links tagged with the share
// token, the plaza excerpt, tag splitting, LIKE patterns, report details.
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::services::sharing {

// Appends "?via=<token>" to Markdown link targets, src attributes and bare
// lines that name a user's upload.
std::string tag_upload_links_with_share(std::string_view text, std::string_view token);

// The plaza card summary: markdown reduced to plain text, at most 120
// characters, a cut one followed by "…".
std::string plain_text_excerpt(const std::optional<std::string>& content);

// At most 8 tags split at "," ";" "，" "；" and Unicode white space.
std::vector<std::string> split_note_tags(const std::optional<std::string>& tags);

// Trimmed; empty after trimming gives none.
std::optional<std::string> plaza_like_pattern(const std::optional<std::string>& field);

// Trimmed and cut to 300 characters; none stays none.
std::optional<std::string> clip_report_detail(const std::optional<std::string>& detail);

// "分享获赞破 N" for like_mN, "分享被保存破 N" for save_mN, "粉丝数破 N" for
// follower_mN, else the reason itself.
std::string milestone_label(std::string_view reason);

// The first n characters (code points).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace pagelark::services::sharing
