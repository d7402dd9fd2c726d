#include "path_settings.hpp"
#include "services/wordbook/data_dir.hpp"

#include <sys/stat.h>

#include <fstream>

#include "process.hpp"

namespace pagelark::services::wordbook {

std::filesystem::path backend_data_dir(const Process& state) {
    return state.config.paths->repo_root / "backend" / "app" / "data";
}

PathStamp path_stamp(const std::filesystem::path& path) {
    PathStamp out;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        out.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
        out.size = static_cast<std::uint64_t>(st.st_size);
    }
    return out;
}

DirStamp word_book_dirs_stamp(const std::filesystem::path& data_dir) {
    DirStamp out;
    for (const char* code : {"en", "ko", "ja"}) {
        auto stamp = path_stamp(data_dir / code);
        out.push_back(DirStampItem{code, stamp.mtime_ns, stamp.size});
    }
    return out;
}

std::optional<std::string> read_data_file(const std::filesystem::path& path, std::uintmax_t cap) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > cap) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return text;
}

}  // namespace pagelark::services::wordbook
