#pragma once
// Diagram pictures from clients are shown to anonymous readers: each SVG is
// parsed (no network, no entities, no DTD) and stripped of everything that
// can run code or reach outside the picture.
#include <optional>
#include <string>
#include <string_view>

namespace pagelark::services::sharing {

// The cleaned SVG: the text itself when nothing had to go, a re-serialised
// tree otherwise, none when it does not parse as one <svg> element.
std::optional<std::string> clean_svg(std::string_view svg);

// CSS text without @import and url() other than url(#...); none when the
// text hides its meaning behind escapes.
std::optional<std::string> clean_css(std::string_view css);

}  // namespace pagelark::services::sharing
