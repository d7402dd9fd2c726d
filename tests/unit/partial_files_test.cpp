// The start-up sweep of partial files: which entries go, and when a folder
// counts as this process's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "core/partial_files.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;
namespace pf = partial_files;

// Gives each test its own folder under the system's temporary one. The process id and a random
// number keep parallel runs of the binary apart, and TearDown deletes the whole tree.
class PartialFilesDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("plk-partial-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path file(const std::string& rel, std::size_t size) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file has
        // its full size on disk before a sweep adds up bytes.
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
    // Lists what is not a plain folder, relative to the root. The iterator does not descend into
    // linked folders, and is_directory() follows links, so the extra symlink test is what makes a
    // link to a folder show up. Real folders are left out and need checks of their own.
    std::set<std::string> remaining() const {
        std::set<std::string> out;
        for (fs::recursive_directory_iterator it(root_), end; it != end; ++it)
            if (!it->is_directory() || it->is_symlink()) out.insert(it->path().lexically_relative(root_).string());
        return out;
    }

    fs::path root_;
};

TEST_F(PartialFilesDir, SweepTakesOnlyThePartialEntriesOfEachPlace) {
    file("spool/pagelark-body-1.tmp", 100);
    file("spool/pagelark-export-ab12/package.zip", 30);
    file("spool/pagelark-export-ab12/inner/x", 5);
    file("incoming/a.part", 7);
    file("incoming/keep.txt", 1);
    file("ebooks/1/0123.tmp", 11);
    file("ebooks/1/sha.epub", 1);
    file("ebooks/2/4567.tmp", 13);
    file("ebooks/loose.tmp", 1);  // not in a user's folder
    file("sessions/1/s1/parts/000000.part", 1);
    file("sessions/1/s1/parts/000001.ab.tmp", 17);
    file("sessions/1/s1/meta.json", 1);
    fs::create_directories(root_ / "incoming" / "dir.part");  // a folder is not a partial file here
    // Links are removed, never followed.
    file("outside/target.tmp", 19);
    file("outside/deep/kept", 23);
    fs::create_directory_symlink(root_ / "outside", root_ / "ebooks" / "3");
    fs::create_directory_symlink(root_ / "outside", root_ / "spool" / "link");
    fs::create_symlink(root_ / "outside" / "target.tmp", root_ / "incoming" / "link.part");

    // Each place is a base folder, the patterns of the folder levels below it, and a suffix; {"*"}
    // with ".tmp" therefore reaches ebooks/1/0123.tmp but not ebooks/loose.tmp. An empty suffix
    // takes everything in the place, nested folders included. The absent folder must not stop the
    // sweep.
    auto removed = pf::sweep({
        {root_ / "spool", {}, ""},
        {root_ / "incoming", {}, ".part"},
        {root_ / "ebooks", {"*"}, ".tmp"},
        {root_ / "sessions", {"*", "*", "parts"}, ".tmp"},
        {root_ / "absent", {}, ""},
    });
    // Three files from spool, one from incoming, two from ebooks and one from sessions. The link
    // in spool goes too but is not counted, while the links under incoming and ebooks stay.
    EXPECT_EQ(removed.files, 7u);
    EXPECT_EQ(removed.bytes, 100u + 30 + 5 + 7 + 11 + 13 + 17);
    EXPECT_EQ(remaining(), (std::set<std::string>{"incoming/keep.txt", "incoming/link.part",
                                                  "ebooks/1/sha.epub", "ebooks/loose.tmp", "ebooks/3",
                                                  "sessions/1/s1/parts/000000.part", "sessions/1/s1/meta.json",
                                                  "outside/target.tmp", "outside/deep/kept"}));
    EXPECT_TRUE(fs::is_directory(root_ / "incoming" / "dir.part"));
    EXPECT_TRUE(fs::is_directory(root_ / "spool"));
}

TEST_F(PartialFilesDir, FolderIsExclusiveOnlyWithoutAnotherLiveHolder) {
    const fs::path folder = root_ / "data" / ".spool";
    {
        pf::FolderClaim first(folder);  // made when missing
        EXPECT_TRUE(fs::is_directory(folder));
        ASSERT_TRUE(first.exclusive());
        // After share() the claim is no longer exclusive, not even for its own holder, so
        // exclusive() has to be asked first.
        ASSERT_TRUE(first.share());
        EXPECT_FALSE(first.exclusive());
        // Both claims live in one process, so a holder is a claim object and not a process.
        pf::FolderClaim second(folder);
        EXPECT_FALSE(second.exclusive()) << "the first holder lives";
    }
    pf::FolderClaim alone(folder);
    EXPECT_TRUE(alone.exclusive()) << "both holders are gone";
}

TEST_F(PartialFilesDir, KilledHolderLeavesTheFolderFree) {
    const fs::path folder = root_ / ".spool";
    // The child writes one byte once it holds its claim. The parent blocks on that byte, so it
    // cannot look at the folder too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pf::FolderClaim claim(folder);
        claim.share();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        // The inner scope ends this claim before the last check, so that it cannot count as a
        // holder itself.
        pf::FolderClaim beside(folder);
        EXPECT_FALSE(beside.exclusive()) << "another live process holds it";
    }
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has ended, and its open files are closed, before
    // the folder is claimed again. SIGKILL runs no destructor, so the release cannot come from the
    // child's own code.
    int status = 0;
    ::waitpid(child, &status, 0);
    pf::FolderClaim after(folder);
    EXPECT_TRUE(after.exclusive()) << "what the dead process left may go";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace pagelark
