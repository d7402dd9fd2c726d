// Packages in a temporary backups folder: chains, descriptions, verification,
// the verify report, state files, run-log tails and pruning.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/record_writer.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/verify.hpp"
#include "support/backup_fixtures.hpp"

namespace pagelark::services::server_backup {
namespace {

using test::write_file;
using test::write_zip;

class PackagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("plk-sb-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path pkg(const std::string& name, std::vector<std::pair<std::string, std::string>> entries = {
                                               {"ridizizo.sql", "dump"}}) {
        write_zip(dir_ / name, entries);
        return dir_ / name;
    }
    static std::vector<std::string> names(const std::optional<std::vector<fs::path>>& chain) {
        std::vector<std::string> out;
        if (chain)
            for (const auto& p : *chain) out.push_back(p.filename().string());
        return out;
    }
    std::string json(const PyValue& v) { return py_json_text(v, PyJsonStyle::Compact); }

    fs::path dir_;
};

constexpr const char* W = "ridizizo-weekly-20250302-030000.zip";
constexpr const char* D1 = "ridizizo-daily-20250303-030000.zip";
constexpr const char* D2 = "ridizizo-daily-20250304-030000.zip";

TEST_F(PackagesTest, ChainsAndSummary) {
    pkg(W);
    pkg(D1);
    pkg(D2);
    write_file(dir_ / "readme.txt", "x");
    fs::create_directories(dir_ / "ridizizo-daily-20250305-030000.zip");  // a folder is no package
    using N = std::vector<std::string>;
    EXPECT_EQ(names(resolve_backup_chain(dir_, dir_ / D2)), (N{W, D1, D2}));
    EXPECT_EQ(names(resolve_backup_chain(dir_, dir_ / W)), (N{W}));
    EXPECT_EQ(record_text<record_style::py>(summarize_backup_chains(dir_)),
              std::string(R"({"ok":true,"total":3,"restorable":3,"orphans":[],"latest_chain":[")") + W + "\",\"" + D1 +
                  "\",\"" + D2 + "\"]}");
}

TEST_F(PackagesTest, OrphansSameStampAndModeOverride) {
    EXPECT_EQ(record_text<record_style::py>(summarize_backup_chains(dir_)), R"({"ok":false,"total":0,"restorable":0,"orphans":[],"latest_chain":[]})");
    pkg(D1);
    pkg(D2);
    EXPECT_EQ(record_text<record_style::py>(summarize_backup_chains(dir_)),
              std::string(R"({"ok":false,"total":2,"restorable":0,"orphans":[")") + D2 + "\",\"" + D1 +
                  R"("],"latest_chain":[]})");
    // A weekly with the same stamp is no base; it lists before the daily.
    pkg("ridizizo-weekly-20250303-030000.zip");
    auto listed = list_backup_packages(dir_);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].filename(), "ridizizo-weekly-20250303-030000.zip");
    EXPECT_FALSE(resolve_backup_chain(dir_, dir_ / D1));
    EXPECT_EQ(names(resolve_backup_chain(dir_, dir_ / D2)).front(), "ridizizo-weekly-20250303-030000.zip");
    // A daily whose own manifest says full is a base.
    pkg("ridizizo-daily-20250301-030000.zip", {{"pagelark-manifest.json", R"({"uploads_mode": "full"})"}});
    EXPECT_EQ(names(resolve_backup_chain(dir_, dir_ / D1)).front(), "ridizizo-daily-20250301-030000.zip");
}

TEST_F(PackagesTest, DescriptionMergesManifests) {
    auto p = pkg("ridizizo-backup-pre_1-20250303-101500.zip",
                 {{"pagelark-manifest.json", R"({"file": "other", "note": "inner", "label": null, "uploads_mode": "incremental"})"}});
    write_file(dir_ / "backup-manifest.json",
               R"([5, {"file": "ridizizo-backup-pre_1-20250303-101500.zip", "size_bytes": 5, "note": "outer", "format": 2}])");
    auto info = read_backup_package_info(p, read_backup_manifest(dir_));
    std::string text = json(info);
    EXPECT_TRUE(text.starts_with(
        R"({"file":"ridizizo-backup-pre_1-20250303-101500.zip","mode":"manual","label":"pre_1","format":2,"size_bytes":5,"note":"inner","uploads_mode":"incremental","created_at":")"))
        << text;
}

TEST_F(PackagesTest, ResolveBackupFileRefusals) {
    pkg(W);
    fs::create_directories(dir_.parent_path() / "x" / "backups");
    auto data = dir_.parent_path() / ("plk-sb-data-" + std::to_string(::getpid()));
    fs::create_directories(data / "backups" / D1);
    write_zip(data / "backups" / W, {});
    auto message = [&](std::string_view name) {
        try {
            resolve_backup_file(data, name);
            return std::string("ok");
        } catch (const AppError& e) {
            return std::to_string(e.status()) + " " + e.text();
        }
    };
    for (auto bad : {"..\\ridizizo-daily-20250303-030000.zip", "", "readme.txt", "a/ridizizo-daily-20250303-030000.zip"})
        EXPECT_EQ(message(bad), "404 备份文件名无效") << bad;
    EXPECT_EQ(message(D2), "404 备份文件不存在");
    EXPECT_EQ(message(D1), "404 备份文件不存在");
    EXPECT_EQ(message(W), "ok");
    fs::remove_all(data);
}

TEST_F(PackagesTest, VerifyCases) {
    const std::vector<std::string> dbs{"ridizizo", "brindle"};
    auto good = pkg(W, {{"ridizizo.sql", "dump"}, {"uploads/", ""}, {"uploads/a.txt", "hello"}, {"docs/", ""},
                        {"docs/b.txt", "bee"}});
    auto text = pkg("ridizizo-daily-20250305-030000.zip");
    write_file(text, "not a zip");
    auto crc = pkg("ridizizo-daily-20250306-030000.zip", {{"ridizizo.sql", "dump-content-here"}});
    test::flip_byte_of(crc, "dump-content-here");
    auto nested = pkg("ridizizo-daily-20250307-030000.zip", {{"db/ridizizo.sql", "x"}});
    auto empty = pkg("ridizizo-daily-20250308-030000.zip", {});
    write_file(dir_ / "backup-manifest.json",
               std::string(R"([{"file": ")") + W + R"(", "sha256": ")" + test::sha256_hex_of_file(good) +
                   R"("}, {"file": "ridizizo-daily-20250305-030000.zip", "sha256": ")" + test::sha256_hex_of_file(text) +
                   R"("}, {"file": "ridizizo-daily-20250307-030000.zip", "sha256": ")" +
                   [&] {
                       auto s = test::sha256_hex_of_file(nested);
                       for (auto& c : s) c = static_cast<char>(std::toupper(c));
                       return s;
                   }() + "\"}]");
    auto manifest = read_backup_manifest(dir_);
    struct Case {
        fs::path path;
        std::string problems, checked;
        std::int64_t members;
    } cases[] = {
        {good, "", "SHA256,CRC", 3},
        {text, "zip 无法打开（已损坏）: File is not a zip file", "SHA256", 0},
        {crc, "zip 校验失败，损坏条目: Invalid checksum", "", 0},
        {nested, "SHA256 与清单不符：文件被改动或存坏了|缺 ridizizo.sql（不完整的数据包）", "SHA256,CRC", 1},
        {empty, "缺 ridizizo.sql（不完整的数据包）", "CRC", 0},
        {dir_ / "ridizizo-daily-20250309-030000.zip", "文件不存在", "", 0},
        {dir_, "文件不存在", "", 0},
    };
    for (const auto& c : cases) {
        auto r = verify_backup_package(c.path, false, dbs, manifest);
        std::string problems, checked;
        for (const auto& p : r.problems) problems += (problems.empty() ? "" : "|") + p;
        for (const auto& p : r.checked) checked += (checked.empty() ? "" : ",") + p;
        EXPECT_EQ(problems, c.problems) << c.path;
        EXPECT_EQ(checked, c.checked) << c.path;
        EXPECT_EQ(r.members, c.members) << c.path;
        EXPECT_EQ(r.ok, c.problems.empty());
    }
    EXPECT_EQ(record_text<record_style::py>(verify_backup_package(dir_ / "ridizizo-daily-20250309-030000.zip", false, dbs, manifest)),
              R"({"file":"ridizizo-daily-20250309-030000.zip","ok":false,"problems":["文件不存在"],"checked":[],"size_bytes":null,"sha256":null,"sha_match":null,"members":0,"index_entries":0,"mode":"daily","uploads_mode":"incremental","created_at":null})");
}

TEST_F(PackagesTest, DeepVerifyAgainstIndex) {
    std::string kib(1024, 'k');
    std::string sha_k = test::sha256_hex_of_file([&] {
        write_file(dir_ / "k.bin", kib);
        return dir_ / "k.bin";
    }());
    std::string index = std::string(R"({"a.bin": {"size": "1024", "sha256": ")") + sha_k + R"("},)" +
                        R"("b.bin": {"size": 1024.0, "sha256": ")" + sha_k + R"("},)" +
                        R"("c.bin": {"sha256": ")" + sha_k + R"("},)" + R"("d.bin": {"size": 3, "sha256": "x"},)" +
                        R"("gone1": {}, "gone2": {}, "gone3": {}, "skip": 7})";
    auto p = pkg(W, {{"ridizizo.sql", "x"}, {"a.bin", kib}, {"b.bin", kib}, {"c.bin", kib}, {"d.bin", "abcd"},
                     {"files-index.json", index}});
    auto shallow = verify_backup_package(p, false, {}, {});
    EXPECT_EQ(shallow.index_entries, 7);
    EXPECT_TRUE(shallow.ok);
    auto deep = verify_backup_package(p, true, {}, {});
    EXPECT_EQ(record_text<record_style::py>(deep.problems),
              R"(["索引里的 gone1 不在包内","索引里的 gone2 不在包内","索引里的 gone3 不在包内","2 个条目内容与索引不符"])");
    EXPECT_EQ(record_text<record_style::py>(deep.checked), R"(["CRC","逐条目 SHA256"])");
}

TEST_F(PackagesTest, VerifyReport) {
    bool passed = true;
    EXPECT_EQ(verify_report(dir_, {"ridizizo"}, false, passed),
              "[verify] 目录: " + dir_.string() + "（体积 + SHA256 + CRC）\n[verify] 目录里没有数据包\n  ✗ 恢复链：0 份数据包，0 份可恢复\n[verify] 存在问题");
    EXPECT_FALSE(passed);
    pkg(W);
    pkg(D1, {});
    auto log = dir_ / "v.log";
    EXPECT_EQ(verify_server_backups(dir_, {"ridizizo"}, log, true), 1);
    std::string text = test::read_file(log);
    auto size_w = format_byte_size(static_cast<double>(fs::file_size(dir_ / W)));
    auto size_d = format_byte_size(static_cast<double>(fs::file_size(dir_ / D1)));
    EXPECT_EQ(text, "[verify] 目录: " + dir_.string() + "（逐条目比对）\n  ✗ " + D1 + "  " + size_d +
                        "  CRC\n      - 缺 ridizizo.sql（不完整的数据包）\n  ✓ " + W + "  " + size_w +
                        "  CRC\n  ✓ 恢复链：2 份数据包，2 份可恢复\n[verify] 存在问题");
    fs::remove(dir_ / D1);
    EXPECT_EQ(verify_server_backups(dir_, {"ridizizo"}, log, false), 0);
    EXPECT_TRUE(test::read_file(log).ends_with("[verify] 全部通过"));
}

TEST_F(PackagesTest, StateFilesWriteAtomically) {
    write_file(dir_ / "backup-state.json", "[1, 2]");
    update_backup_state(dir_, {{"x", 1}});
    PyValue s = read_backup_state(dir_);
    ASSERT_TRUE(s.is_obj());
    EXPECT_EQ(s.as_obj().size(), 2u);
    EXPECT_EQ(s.find("x")->as_int(), 1);
    EXPECT_TRUE(s.find("updated_at")->is_str());
    update_backup_state(dir_ / "fresh" / "backups", {{"y", true}});
    EXPECT_EQ(read_backup_state(dir_ / "fresh" / "backups").find("y")->as_bool(), true);
    EXPECT_EQ(fs::status(dir_ / "fresh" / "backups").permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));

    write_file(dir_ / "backup-manifest.json", R"([{"file": "a"}, {"file": "b"}, "c"])");
    test::set_age(dir_ / "backup-manifest.json", std::chrono::seconds(100));
    auto before = fs::last_write_time(dir_ / "backup-manifest.json");
    remove_backup_manifest_entry(dir_, {"zzz"});
    EXPECT_EQ(fs::last_write_time(dir_ / "backup-manifest.json"), before);
    remove_backup_manifest_entry(dir_, {"a"});
    EXPECT_EQ(test::read_file(dir_ / "backup-manifest.json"), R"([{"file": "b"}, "c"])");
}

TEST_F(PackagesTest, LogTails) {
    struct Case {
        std::string text;
        std::vector<std::string> tail;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"", {""}},
        {"  \n ", {""}},
        {std::string("ok\n\xff\xfe"), {}},
        {"1\n2\n3\n4", {"3", "4"}},
    };
    for (const auto& c : cases) {
        write_file(dir_ / "t.log", c.text);
        EXPECT_EQ(read_log_tail(dir_ / "t.log", 2), c.tail) << c.text;
    }
    EXPECT_EQ(read_log_tail(dir_ / "missing.log", 2), std::vector<std::string>{});
    // Only the last MiB is read, even when a character is cut there.
    std::string big(2u << 20, 'x');
    big += "\n中文最后一行";
    big[big.size() - (1u << 20) - 1] = '\xe4';
    write_file(dir_ / "t.log", big);
    EXPECT_EQ(read_log_tail(dir_ / "t.log", 1), std::vector<std::string>{"中文最后一行"});
}

TEST_F(PackagesTest, PruneKeepsNewestAndProtected) {
    auto logs = dir_ / "run-logs";
    for (int i = 0; i < 24; ++i) write_file(logs / ("weekly-2025010" + std::to_string(i % 10) + "-0000" + (i < 10 ? "0" : "") + std::to_string(i) + ".log"), "");
    write_file(logs / "backup-20991231-000000.log", "");  // newest of all
    write_file(logs / "verify-20000101-000000.log", "");  // oldest, but recorded
    write_file(logs / "restore-20000102-000000.log", "");
    write_file(logs / "note.txt", "");
    prune_run_logs(logs, {"verify-20000101-000000.log"});
    EXPECT_TRUE(fs::exists(logs / "backup-20991231-000000.log"));
    EXPECT_TRUE(fs::exists(logs / "verify-20000101-000000.log"));
    EXPECT_FALSE(fs::exists(logs / "restore-20000102-000000.log"));
    EXPECT_TRUE(fs::exists(logs / "note.txt"));
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(logs)) count += e.path().extension() == ".log";
    EXPECT_EQ(count, 24u);
}

}  // namespace
}  // namespace pagelark::services::server_backup
