#pragma once
// The members a note's create and edit bodies share, in their order: the
// title (required for a new note, optional for an edit), then the content
// and its filing; and how long a note's content may be.
#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pagelark::services {

// Longest content a note may hold, in characters.
inline constexpr std::size_t kNoteContentMaxChars = 300'000;

template <class Title>
struct NoteBodyIn {
    Title title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> tags;
    std::optional<bool> is_pinned;
    std::optional<std::int32_t> importance;
    std::optional<std::string> icon;

    BOOST_DESCRIBE_CLASS(NoteBodyIn, (), (title, content, category, categories, tags, is_pinned, importance, icon), (),
                         ())
};

}  // namespace pagelark::services
