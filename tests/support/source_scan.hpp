#pragma once
// For the tests that keep a name where it belongs: every line of the
// server's sources (src/), or of another folder of the checkout, that names
// it elsewhere.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pagelark::test {

struct NameInSources {
    std::string word;
    std::vector<std::string> files;  // where it may stand, relative to the folder read
};

struct SourceScan {
    std::vector<std::string> found;  // "file:line: text" of each line out of place
    std::size_t files = 0;           // the files read
};

// `allowed(file, line)`: a line that may name any of them (a declaration of
// a friend). `folder`: the checkout's folder read.
SourceScan names_out_of_place(const std::vector<NameInSources>& names,
                              const std::function<bool(const std::string&, const std::string&)>& allowed = {},
                              const std::string& folder = "src");

}  // namespace pagelark::test
