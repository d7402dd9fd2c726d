/*
 * Checks how mounts are read, turned into a list of drives and asked about without hanging on a
 * dead network share. Fixture supplies the sources: a fixed mount table, a made-up space query,
 * and temporary folders that stand for the label links and the block devices. Volumes combines
 * them, and the tests compare its answers with the table. The space query for the share can be
 * stalled with a flag and let go again, which shows that a listing gives up after its time limit
 * and picks the share up later.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/volumes.hpp"
#include "support/timing.hpp"

namespace pagelark::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An overlay root, a disk mounted twice, a removable stick with a label and
// a blank in its mount point, a network share, memory and kernel mounts,
// and an empty optical drive.
constexpr const char* kMountinfo =
    "21 1 0:45 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/l,upperdir=/u\n"
    "22 21 0:24 / /proc rw,nosuid - proc proc rw\n"
    "23 21 0:27 / /run rw,nosuid shared:5 - tmpfs tmpfs rw,size=100k\n"
    "24 21 8:2 / /data rw,relatime shared:7 - ext4 /dev/sda2 rw\n"
    "25 21 8:2 /sub /srv/bound rw,relatime shared:7 - ext4 /dev/sda2 rw\n"
    "26 21 8:17 / /media/usb\\040stick rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
    "27 21 0:51 / /mnt/share rw,relatime shared:11 - nfs4 server:/export rw,addr=10.0.0.2\n"
    "28 21 11:0 / /media/cdrom ro shared:12 - iso9660 /dev/sr0 ro\n"
    "garbage line\n";

// The functions handed out by sources() keep a pointer to the fixture, so it has to outlive each
// Volumes made from them; the tests declare it first.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("plk-volumes-" + std::to_string(::getpid()));
    std::atomic<int> share_queries{0};
    // A stalled share answers once let go (or after 20 s).
    std::mutex m;
    std::condition_variable cv;
    bool share_stalled = false;
    // The flag changes under the mutex that the waiting query uses, so the wake-up cannot fall
    // between its check and its wait.
    void let_go() {
        {
            std::lock_guard lock(m);
            share_stalled = false;
        }
        cv.notify_all();
    }

    Fixture() {
        fs::create_directories(dir / "by-label");
        fs::create_directories(dir / "block" / "sdb");
        fs::create_directories(dir / "block" / "sda");
        std::ofstream(dir / "block" / "sdb" / "removable") << "1\n";
        std::ofstream(dir / "block" / "sda" / "removable") << "0\n";
        // The fixture makes no sdb1 for this link to lead to, so the label has to be matched by
        // the name in the link and not by opening a device.
        fs::create_symlink("../../sdb1", dir / "by-label" / "STICK");
    }
    ~Fixture() { fs::remove_all(dir); }

    VolumeSources sources() {
        VolumeSources s;
        s.mountinfo = [] { return std::string(kMountinfo); };
        s.space = [this](const fs::path& p) -> std::optional<SpaceInfo> {
            if (p == "/mnt/share") {
                // Counted before the wait, so a query that is still stalled shows in the count.
                ++share_queries;
                {
                    std::unique_lock lock(m);
                    cv.wait_for(lock, 20s, [&] { return !share_stalled; });
                }
                return SpaceInfo{4000, 3000};
            }
            // A size of 0 stands for a drive without a disc, which the listing leaves out.
            if (p == "/media/cdrom") return SpaceInfo{0, 0};
            // These report a size above 0, so their absence from the list must come from the kind
            // of mount and not from an empty size.
            if (p == "/proc" || p == "/run") return SpaceInfo{1, 1};
            // The length of the path makes the totals differ between mounts: "/data" has 5
            // characters and gives 1005.
            return SpaceInfo{1000 + p.string().size(), 500};
        };
        s.labels_dir = dir / "by-label";
        s.sys_block_dir = dir / "block";
        return s;
    }
};

TEST(Volumes, MountinfoLines) {
    auto mounts = parse_mountinfo(kMountinfo);
    // Nine lines go in; the one that is no mount entry is dropped without failing the rest.
    ASSERT_EQ(mounts.size(), 8u);
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[0].fs_type, "overlay");
    EXPECT_EQ(mounts[3].device, makedev(8, 2));
    EXPECT_EQ(mounts[3].source, "/dev/sda2");
    // The table writes a blank in a path as the octal escape \040, which has to be decoded.
    EXPECT_EQ(mounts[5].mount_point, "/media/usb stick");
    EXPECT_TRUE(mounts[6].network);
    EXPECT_FALSE(mounts[5].network);
}

TEST(Volumes, DrivesOnePerDeviceWithTypesLabelsAndSizes) {
    Fixture f;
    Volumes v(f.sources());
    auto drives = v.list_drives();
    // Of the eight mounts, /proc, /run and the empty optical drive fall away, and /srv/bound
    // shares device 8:2 with /data, which leaves four.
    ASSERT_EQ(drives.size(), 4u);
    struct Want {
        std::string root, label, type;
    } want[] = {
        {"/", "", "fixed"},
        {"/data", "", "fixed"},
        {"/media/usb stick", "STICK", "removable"},
        {"/mnt/share", "", "network"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(drives[i].root, want[i].root);
        EXPECT_EQ(drives[i].label, want[i].label) << want[i].root;
        EXPECT_EQ(drives[i].type, want[i].type) << want[i].root;
    }
    EXPECT_EQ(drives[1].total_bytes, 1005u);
    EXPECT_EQ(drives[1].free_bytes, 500u);
    EXPECT_EQ(drives[3].total_bytes, 4000u);

    EXPECT_EQ(v.mount_of("/media/usb stick/a/b")->mount_point, "/media/usb stick");
    // A mount point matches by whole path components: "/media/usb" is only the beginning of the
    // name "usb stick", so it belongs to the root.
    EXPECT_EQ(v.mount_of("/media/usb")->mount_point, "/");
    EXPECT_TRUE(v.mount_of("/mnt/share/x/../y")->network);
    EXPECT_FALSE(v.volume_key("/mnt/share/backups"));
}

// The share stalls until the test lets it go: each listing waits at most
// its 200 ms beyond the same listing of an answering share.
TEST(Volumes, StalledNetworkMountIsLeftOut) {
    Fixture f;
    Volumes v(f.sources(), 200ms);
    // Two listings with an answering share give the base time, so a slow machine does not fail the
    // test.
    const auto alone = test::time_of([&] {
        Volumes answering(f.sources(), 200ms);
        EXPECT_EQ(answering.list_drives().size(), 4u);
        EXPECT_EQ(answering.list_drives().size(), 4u);
    });
    // The base listings asked the share as well, so the count starts again from 0.
    f.share_queries = 0;
    {
        std::lock_guard lock(f.m);
        f.share_stalled = true;
    }
    std::vector<DriveInfo> first, second;
    const auto took = test::time_of([&] {
        first = v.list_drives();
        // The first query is still pending: the second one does not wait for it.
        second = v.list_drives();
    });
    // Each of the two listings may add its limit of 200 ms to the base time.
    EXPECT_TRUE(test::at_most_alone_plus(took, alone + 2 * 200ms, 2s));
    for (const auto* list : {&first, &second}) {
        ASSERT_EQ(list->size(), 3u);
        EXPECT_EQ(list->back().root, "/media/usb stick");
    }
    // The second listing found the first query still pending and did not start another, so a dead
    // share does not pile up waiting queries.
    EXPECT_EQ(f.share_queries, 1);
    EXPECT_EQ(v.query_bool("/mnt/share/Pagelark-Backup", [] { return true; }), std::nullopt);
    EXPECT_EQ(v.query_bool("/data/x", [] { return true; }), true);  // local mounts never wait
    // Answered once the server is back and the stalled query has ended.
    f.let_go();
    std::size_t listed = 0;
    // The released query ends on a thread of its own, so the listing is repeated until the share
    // is back, for 2000 * 10 ms = 20 s of pauses at most.
    for (int i = 0; i < 2000 && (listed = v.list_drives().size()) != 4u; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listed, 4u);
}

TEST(Volumes, VolumeKeyOfTheNearestExistingFolder) {
    Fixture f;
    Volumes v(f.sources());
    struct stat st {};
    ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
    // Neither "not" nor "yet" exists, so the key is the device of the closest folder above them
    // that does.
    EXPECT_EQ(v.volume_key(f.dir / "not" / "yet"), std::uint64_t(st.st_dev));
    EXPECT_EQ(v.volume_key(f.dir), std::uint64_t(st.st_dev));
    EXPECT_TRUE(is_absolute_volume_path("/"));
    EXPECT_FALSE(is_absolute_volume_path("relative/x"));
    EXPECT_FALSE(is_absolute_volume_path(""));
}

}  // namespace
}  // namespace pagelark::platform
