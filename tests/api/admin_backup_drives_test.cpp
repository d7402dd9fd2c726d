// External backup drives: making a folder a target and the scan of drives
// and targets, over a mount table of the test's own.
#include <regex>
#include <thread>

#include "admin_backup_fixture.hpp"
#include "platform/volumes.hpp"

namespace pagelark::test {
namespace {

namespace sb = services::server_backup;

// The doubled backslashes sit in a raw string, so they are the JSON escapes exactly as the answer
// carries them. Blank and relative paths both get this whole body.
constexpr const char* kAbsolute = R"({"detail":"请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）"})";

// Gives the volumes service a mount table and disk sizes made up here, so the answers do not hang
// on what the machine running the tests has mounted. Only the folders themselves are real, under
// root_.
class BackupDrives : public BackupConsoleTest {
protected:
    void SetUp() override {
        BackupConsoleTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it must be asked for
        // here before root_ and state_ are used.
        if (IsSkipped()) return;
        // Folders exist for usb and share but not for the table's third mount, absent. That gives
        // a drive which the scan lists and which init must refuse.
        fs::create_directories(root_ / "usb");
        fs::create_directories(root_ / "share");
        std::string r = root_.string();
        // Lines follow the Linux mountinfo layout: ids, device number, root, mount point, options,
        // then the file system type after the dash. The type matters to the results: nfs is
        // reported as "network", and the tmpfs on /run does not show up in the scan at all.
        mountinfo_ = "21 1 0:45 / / rw - overlay overlay rw\n"
                     "23 21 0:27 / /run rw - tmpfs tmpfs rw\n"
                     "31 21 8:97 / " + r + "/usb rw - vfat /dev/sdg1 rw\n"
                     "32 21 8:113 / " + r + "/absent rw - ext4 /dev/sdh1 rw\n"
                     "33 21 0:60 / " + r + "/share rw - nfs server:/export rw\n";
        platform::VolumeSources s;
        // Reads the member at each call rather than a copy taken now, so a test could change
        // mountinfo_ midway. The captured this means the source may only be called while the
        // fixture lives.
        s.mountinfo = [this] { return mountinfo_; };
        // Total first, then free: a path containing "share" has 9000 bytes in total, others 7000,
        // and each has 600 free. /run has no answer, as when the size of a mount cannot be read.
        s.space = [](const fs::path& p) -> std::optional<platform::SpaceInfo> {
            if (p == "/run") return std::nullopt;
            return platform::SpaceInfo{p.string().find("share") != std::string::npos ? 9000u : 7000u, 600};
        };
        // Neither folder is created by these tests, so no label or block device data is found, and
        // the expected drives have an empty label.
        s.labels_dir = root_ / "no-labels";
        s.sys_block_dir = root_ / "no-block";
        state_->volumes->set_sources(std::move(s));
    }
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run after this one.
    void TearDown() override {
        ::unsetenv("BACKUP_EXTERNAL_DIRS");
        BackupConsoleTest::TearDown();
    }
    // The path is pasted in without JSON escaping, so it must hold no quotes or backslashes. The
    // default sends sync_now as false, because leaving the field out would start a sync job.
    std::string init_body(const std::string& path, bool sync = false) {
        return R"({"path": ")" + path + R"(", "sync_now": )" + (sync ? "true" : "false") + "}";
    }
    std::string mountinfo_;
};

TEST_F(BackupDrives, InitMakesATargetOnce) {
    const std::string usb = (root_ / "usb").string();
    // The blanks and the trailing slash are dropped before the path is compared with the mounts.
    // As usb is a mount point in the table, the target becomes the subfolder usb/Pagelark-Backup
    // and not usb itself.
    auto first = post("/api/admin/backup/external/init", init_body("  " + usb + "/  "));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"target": ")" + usb + R"(/Pagelark-Backup", "created": true, "free_bytes": 600, "same_volume": true})");
    const fs::path target = root_ / "usb" / "Pagelark-Backup";
    EXPECT_TRUE(fs::is_directory(target / "_trash"));
    std::string identity = read_file(target / "pagelark-backup-drive.json");
    std::regex form(R"(\{"app": "Pagelark", "purpose": "pagelark-backup-drive", "format": 2, "created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", )"
                    R"("note": "此目录由 Pagelark 备份体系管理；删除本文件 = 取消备份盘身份。"\})");
    EXPECT_TRUE(std::regex_match(identity, form)) << identity;

    // With _trash gone, the second init has something to repair. It must put the folder back,
    // answer created false and leave the identity file byte for byte, so the first created_at
    // survives.
    fs::remove(target / "_trash");
    auto again = post("/api/admin/backup/external/init", init_body(usb));
    EXPECT_EQ(again.body, R"({"target": ")" + usb + R"(/Pagelark-Backup", "created": false, "free_bytes": 600, "same_volume": true})");
    EXPECT_EQ(read_file(target / "pagelark-backup-drive.json"), identity);
    EXPECT_TRUE(fs::is_directory(target / "_trash"));

    // A folder that is no drive root is the target itself, parents made; on
    // a network share it is never on the backups' volume.
    const std::string deep = (root_ / "share" / "a" / "b").string();
    auto nested = post("/api/admin/backup/external/init", init_body(deep));
    EXPECT_EQ(nested.body, R"({"target": ")" + deep + R"(", "created": true, "free_bytes": 600, "same_volume": false})");
    EXPECT_TRUE(fs::is_regular_file(root_ / "share" / "a" / "b" / "pagelark-backup-drive.json"));

    // sync_now defaults to true: the sync script gets the target.
    const std::string other = (root_ / "other").string();
    // The folder does not exist yet, but it is no mount point in the table, so init creates it. A
    // missing folder that is a mount point, like absent, is refused instead.
    auto synced = post("/api/admin/backup/external/init", R"({"path": ")" + other + R"("})");
    ASSERT_EQ(synced.status, 200) << synced.body;
    std::regex with_job(R"(\{"target": ".*/other", "created": true, "free_bytes": 600, "same_volume": true, )"
                        R"("job": \{"started": true, "kind": "sync", "started_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"\}\})");
    EXPECT_TRUE(std::regex_match(synced.body, with_job)) << synced.body;
    // The answer comes back while the job may still be running, so the script's record can be read
    // only after the job has ended.
    wait_idle();
    EXPECT_EQ(calls("offsite_sync.py").substr(0, calls("offsite_sync.py").find('\n')), "argv: [--sync] [" + other + "]");
}

TEST_F(BackupDrives, InitRefusals) {
    struct Case {
        std::string body;
        int status;
        std::string detail;  // the whole body, or a piece of it
    } cases[] = {
        {R"({"sync_now": false})", 422, R"("type":"missing","loc":["body","path"])"},
        {R"({"path": null})", 422, R"("type":"string_type","loc":["body","path"])"},
        {R"({"path": "/x", "sync_now": "maybe"})", 422, R"("type":"bool_parsing")"},
        {R"({"path": "  "})", 422, kAbsolute},
        {R"({"path": "relative/dir"})", 422, kAbsolute},
        {init_body((root_ / "absent").string()), 400,
         R"({"detail":"路径不存在: )" + (root_ / "absent").string() + R"(（U 盘没插上？盘符写错了？）"})"},
    };
    for (const auto& c : cases) {
        auto r = post("/api/admin/backup/external/init", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        // An expected text that opens with a brace is a complete body and must match exactly. The
        // validation fragments start with a quoted key and are only searched for, which leaves the
        // rest of those bodies open.
        if (c.detail.starts_with("{"))
            EXPECT_EQ(r.body, c.detail) << c.body;
        else
            EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.body << " " << r.body;
    }
    // Creating the missing mount point would put backups on the disk below it, so the refusal must
    // leave nothing behind.
    EXPECT_FALSE(fs::exists(root_ / "absent"));

    // A folder named like the identity file: no identity can be written, so no target.
    fs::create_directories(root_ / "odd" / "pagelark-backup-drive.json");
    auto odd = post("/api/admin/backup/external/init", init_body((root_ / "odd").string()));
    EXPECT_EQ(odd.status, 500);
    EXPECT_EQ(odd.body, R"({"detail":"服务器内部错误，请稍后重试"})");

    // Without the script the request fails before any folder is made, which the missing
    // Pagelark-Backup shows. The file is written back afterwards because the run started below
    // needs the scripts in place; empty content is enough.
    fs::remove(scripts_ / "backup_core.py");
    auto no_scripts = post("/api/admin/backup/external/init", init_body((root_ / "usb").string()));
    EXPECT_EQ(no_scripts.status, 400);
    EXPECT_FALSE(fs::exists(root_ / "usb" / "Pagelark-Backup"));
    write_file(scripts_ / "backup_core.py", "");

    // Left set until the case ends: the job's child is started after the
    // answer, and must still see it.
    ::setenv("FAKE_SLEEP", "2", 1);
    ASSERT_EQ(post("/api/admin/backup/run", R"({"kind": "backup"})").status, 200);
    // This request has sync_now false and would start no job of its own, yet it is still refused
    // while another one runs. The scan after it only reads, so it answers and reports running as
    // true.
    auto busy = post("/api/admin/backup/external/init", init_body((root_ / "usb").string()));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"detail":"有任务在运行，请等它结束再初始化"})");
    EXPECT_FALSE(fs::exists(root_ / "usb" / "Pagelark-Backup"));
    auto scan = get("/api/admin/backup/external/drives");
    EXPECT_NE(scan.body.find(R"("running":true)"), std::string::npos) << scan.body;
}

TEST_F(BackupDrives, ScanListsDrivesAndTargets) {
    const std::string r = root_.string();
    // Two kinds of target: usb is a drive root, so its identity goes into the subfolder, while
    // seen is an ordinary folder and becomes the target itself.
    ASSERT_EQ(post("/api/admin/backup/external/init", init_body(r + "/usb")).status, 200);
    ASSERT_EQ(post("/api/admin/backup/external/init", init_body(r + "/seen")).status, 200);
    // Neither of these two folders gets an identity file. copies is still listed because the
    // environment variable names it, whereas gone is known only from the state file and is left
    // out.
    fs::create_directories(root_ / "copies");
    fs::create_directories(root_ / "gone");
    ::setenv("BACKUP_EXTERNAL_DIRS", (r + "/copies;" + r + "/copies;" + r + "/missing;" + r + "/usb").c_str(), 1);
    // Entry a leads to a listed target, b points to a folder without an identity, and c is not
    // even an object. The last two yield no target and no error, and the whole external object is
    // still echoed unchanged.
    write_file(backups_ / "backup-state.json",
               R"({"external": {"targets": {"a": {"path": ")" + r + R"(/seen"}, "b": {"path": ")" + r +
                   R"(/gone"}, "c": 5}, "last_sync_at": "2024-01-01T00:00:00", "x": [1]}})");

    auto scan = get("/api/admin/backup/external/drives");
    ASSERT_EQ(scan.status, 200);
    // Leaves the JSON object open on purpose: the drive list appends target_path and the flags,
    // while a target's nested drive is closed straight away with a brace.
    auto drive = [](const std::string& root, const char* type, int total) {
        return R"({"root":")" + root + R"(","label":"","type":")" + type + R"(","total_bytes":)" + std::to_string(total) +
               R"(,"free_bytes":600)";
    };
    // copies and seen lie below no mount other than "/", so they belong to the root drive. The
    // target on usb belongs to the deeper mount.
    const std::string root_drive = drive("/", "fixed", 7000) + "}";
    const std::string usb_drive = drive(r + "/usb", "fixed", 7000) + "}";
    // Drives come sorted by path, not in table order, where usb stands before absent and share. Of
    // the configured paths, the repeated copies appears once, missing is dropped and usb turns
    // into its subfolder; the target known from the state file follows them.
    std::string expect =
        R"({"drives":[)" + drive("/", "fixed", 7000) + R"(,"target_path":"/Pagelark-Backup","is_target":false,"online":false},)" +
        drive(r + "/absent", "fixed", 7000) + R"(,"target_path":")" + r + R"(/absent/Pagelark-Backup","is_target":false,"online":false},)" +
        drive(r + "/share", "network", 9000) + R"(,"target_path":")" + r + R"(/share/Pagelark-Backup","is_target":false,"online":false},)" +
        drive(r + "/usb", "fixed", 7000) + R"(,"target_path":")" + r + R"(/usb/Pagelark-Backup","is_target":true,"online":true}],)" +
        R"("targets":[{"path":")" + r + R"(/copies","source":"config","drive":)" + root_drive + R"(,"same_volume":true},)" +
        R"({"path":")" + r + R"(/usb/Pagelark-Backup","source":"config","drive":)" + usb_drive + R"(,"same_volume":true},)" +
        R"({"path":")" + r + R"(/seen","source":"seen","drive":)" + root_drive + R"(,"same_volume":true}],)" +
        R"("external":{"targets":{"a":{"path":")" + r + R"(/seen"},"b":{"path":")" + r + R"(/gone"},"c":5},)" +
        R"("last_sync_at":"2024-01-01T00:00:00","x":[1]},"stale_days":3,"running":false})";
    EXPECT_EQ(scan.body, expect);
}

}  // namespace
}  // namespace pagelark::test
