// The floor of free space that files written by requests keep: what writers
// take between two looks at the volume counts against the first, room held
// for a write counts until it is written, room promised to spool files is
// left to them, and a look sees what is on the disk again.
#include "core/disk_floor.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace pagelark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DiskFloorTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("disk-floor-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "uploads");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A volume of 1000 bytes holding what the folder holds, a floor of 200;
    // looks only when asked for (a minute apart otherwise).
    DiskFloor make(std::chrono::milliseconds every = std::chrono::minutes(1)) {
        return DiskFloor({.roots = {{root_, "the data directory"}, {root_ / "uploads", "the upload folder"}},
                          .floor = 200,
                          .test_volume = 1000,
                          .look_every = every});
    }
    void write(const fs::path& rel, std::size_t bytes) {
        std::ofstream(root_ / rel, std::ios::binary) << std::string(bytes, 'x');
    }

    fs::path root_;
};

TEST_F(DiskFloorTest, WritersAtOnceStopAtTheFloor) {
    write("uploads/old.bin", 300);
    auto floor = make();
    // 700 free, 500 above the floor: takes until then, from every writer.
    std::atomic<int> taken{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (floor.take(root_ / "uploads" / "new.part", 10)) ++taken;
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(taken.load(), 50);
    EXPECT_EQ(floor.spool_room(), 0);
    EXPECT_FALSE(floor.take(root_ / "imports" / "a.part", 1));
    // Room freed on the disk is seen at the next look.
    fs::remove(root_ / "uploads" / "old.bin");
    EXPECT_FALSE(floor.take(root_ / "uploads" / "b.part", 1));
    auto fresh = make(0ms);
    EXPECT_TRUE(fresh.take(root_ / "uploads" / "b.part", 800));
}

// Room promised to a spool file is left to it: other writers stop short of
// it, and its own writes move it from promised to taken.
TEST_F(DiskFloorTest, RoomPromisedToSpoolFilesIsLeftToThem) {
    auto floor = make();
    EXPECT_EQ(floor.spool_room(), 800);
    floor.spool_promise(500);
    EXPECT_EQ(floor.spool_room(), 800);  // promises are the spool's own to count
    EXPECT_FALSE(floor.take(root_ / "uploads" / "u.part", 301));
    EXPECT_TRUE(floor.take(root_ / "uploads" / "u.part", 300));
    // What the spool file holds stays its room; the upload's 300 do not.
    floor.spool_wrote(200);
    EXPECT_EQ(floor.spool_room(), 500);
    EXPECT_FALSE(floor.take(root_ / "uploads" / "u.part", 1));
    // The spool file goes, unwritten room and all.
    floor.spool_promise(-300);
    floor.spool_removed(200);
    EXPECT_EQ(floor.spool_room(), 500);
    EXPECT_TRUE(floor.take(root_ / "uploads" / "u.part", 500));
}

// Room taken for a long write stays counted across looks until its bytes
// are on the disk, and is counted once when they are.
TEST_F(DiskFloorTest, RoomTakenStaysCountedUntilItIsWritten) {
    auto floor = make(0ms);  // a look before every take
    const fs::path file = root_ / "uploads" / "join.part";
    const fs::path other = root_ / "uploads" / "other.part";
    auto first = floor.take(file, 500);
    ASSERT_TRUE(first);
    EXPECT_FALSE(floor.take(other, 301));
    EXPECT_EQ(floor.spool_room(), 300);
    // Half on the disk, then all of it and the room ended: each byte
    // counted once, by the look or by the room.
    for (int half = 1; half <= 2; ++half) {
        write("uploads/join.part", 250 * half);
        first.wrote(250);
        if (half == 2) first.release();
        EXPECT_FALSE(floor.take(other, 301));
        EXPECT_EQ(floor.spool_room(), 300);
    }
    fs::remove(file);
    EXPECT_TRUE(floor.take(other, 800));

    // A write that fails ends its room with nothing written: the room is
    // back at the next look, and a room moved keeps its count.
    auto failed = floor.take(file, 600);
    ASSERT_TRUE(failed);
    DiskFloor::Room moved = std::move(failed);
    EXPECT_FALSE(floor.take(other, 201));
    moved.release();
    EXPECT_TRUE(floor.take(other, 800));
}

TEST(DiskFloorRefusal, A503ThatSaysTheDiskIsFull) {
    const AppError e = disk_floor_refusal();
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.text(), "服务器存储空间不足，请稍后重试");
    EXPECT_GE(e.retry_after(), 30u);
    EXPECT_LE(e.retry_after(), 60u);
    EXPECT_TRUE(is_full_volume_error(ENOSPC));
    EXPECT_FALSE(is_full_volume_error(EIO));
}

}  // namespace
}  // namespace pagelark
