// Which area's headers an area may include, read from the server's sources.
// A batch keeps its operations, journal, resume and undo in services/batch/
// and writes through the notes area's write turn and rows: a notes file that
// included a batch header would tie the two folders both ways again, which
// compiles and passes every other test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark {
namespace {

namespace fs = std::filesystem;

// The path an include line names, or none for another line.
std::optional<std::string> included_path(std::string_view line) {
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (line.empty() || line.front() != '#') return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    constexpr std::string_view kInclude = "include";
    if (!line.starts_with(kInclude)) return std::nullopt;
    line.remove_prefix(kInclude.size());
    skip_blanks();
    if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
    const char close = line.front() == '"' ? '"' : '>';
    line.remove_prefix(1);
    const auto end = line.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

bool under(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

TEST(AreaIncludes, NoFileOfAnAreaIncludesAHeaderOfTheAreaAboveIt) {
    const fs::path src = fs::path(PAGELARK_SOURCE_DIR) / "src";
    struct Rule {
        fs::path area;      // the files read, below src/
        fs::path not_from;  // what none of them may include
    } rules[] = {
        {"services/notes", "services/batch"},
    };
    for (const auto& rule : rules) {
        std::vector<std::string> found;
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(src / rule.area)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const fs::path rel = fs::relative(entry.path(), src);
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                auto path = included_path(line);
                if (!path) continue;
                // As the include folder (src/) finds it, or beside the file.
                const fs::path named = fs::path(*path).lexically_normal();
                const fs::path beside = (rel.parent_path() / *path).lexically_normal();
                if (under(named, rule.not_from) || under(beside, rule.not_from))
                    found.push_back(rel.generic_string() + ":" + std::to_string(n) + ": " + line);
            }
        }
        EXPECT_GT(files, 10u) << rule.area;
        EXPECT_TRUE(found.empty()) << rule.area << " includes " << rule.not_from << ": "
                                   << ::testing::PrintToString(found);
    }
}

}  // namespace
}  // namespace pagelark
