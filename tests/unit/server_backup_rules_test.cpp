// Pure rules of the server backup console: settings, time texts, sizes,
// folder lists, package names, lax booleans, database names and hosts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/request_bodies.hpp"
#include "services/server_backup/restore_plan.hpp"
#include "services/server_backup/verify.hpp"

namespace pagelark::services::server_backup {
namespace {

TEST(ServerBackupSettings, IntegerAndText) {
    struct Case {
        const char* value;
        std::int64_t expect;
    } cases[] = {{"+7", 7}, {"-0", 0}, {" 5", 42}, {"5 ", 42}, {"1e3", 42}, {"0x10", 42},
                 {"9223372036854775808", 42}, {"", 42}, {"-12", -12}};
    for (const auto& c : cases) {
        ::setenv("PLK_TEST_INT", c.value, 1);
        EXPECT_EQ(env_int_or("PLK_TEST_INT", 42), c.expect) << c.value;
    }
    ::unsetenv("PLK_TEST_INT");
    EXPECT_EQ(env_int_or("PLK_TEST_INT", 42), 42);
    ::setenv("PLK_TEST_TEXT", "", 1);
    EXPECT_EQ(env_string_or("PLK_TEST_TEXT", "dflt"), "dflt");
    ::setenv("PLK_TEST_TEXT", " ", 1);
    EXPECT_EQ(env_string_or("PLK_TEST_TEXT", "dflt"), " ");
}

TEST(ServerBackupTimes, TextsAndSizes) {
    EXPECT_EQ(text_to_epoch_secs("1970-01-01T08:00:00"), 0.0);
    EXPECT_EQ(text_to_epoch_secs("1970-01-01T08:00:00.123456+08:00"), 0.0);
    EXPECT_FALSE(text_to_epoch_secs("2025-03-01"));
    EXPECT_FALSE(seconds_since_text(std::nullopt));
    EXPECT_FALSE(seconds_since_text("2025-03-01"));
    auto now = seconds_since_text(now_text_cst());
    ASSERT_TRUE(now);
    EXPECT_LE(*now, 1.0);
    EXPECT_GE(*now, 0.0);
    EXPECT_EQ(now_file_stamp().size(), 15u);

    struct Case {
        std::optional<double> size;
        const char* expect;
    } sizes[] = {{std::nullopt, "0 B"}, {0.0, "0 B"}, {512.0, "512 B"}, {-5.7, "-5 B"}, {1023.0, "1023 B"},
                 {1024.0, "1.0 KB"}, {1536.0, "1.5 KB"}, {1572864.0, "1.5 MB"}, {1048576.0, "1.0 MB"},
                 {2048.0 * 1024 * 1024 * 1024 * 1024, "2048.0 TB"}};
    for (const auto& c : sizes) EXPECT_EQ(format_byte_size(c.size), c.expect);
}

TEST(ServerBackupSettings, LabelledDirs) {
    using V = std::vector<LabelledDir>;
    EXPECT_EQ(parse_labelled_dirs("USB=E:\\bk; D:\\copies ;;Photos 2024=F:\\p", false),
              (V{{"usb", "E:\\bk"}, {"photos-2024", "F:\\p"}}));
    EXPECT_EQ(parse_labelled_dirs("USB=E:\\bk; D:\\copies ;;Photos 2024=F:\\p", true),
              (V{{"usb", "E:\\bk"}, {"copies", "D:\\copies"}, {"photos-2024", "F:\\p"}}));
    EXPECT_EQ(parse_labelled_dirs("=E:\\x", false), (V{{"x", "E:\\x"}}));
    EXPECT_EQ(parse_labelled_dirs("Ünï=G:\\y", false), (V{{"n", "G:\\y"}}));
    EXPECT_EQ(parse_labelled_dirs("备份=G:\\y", false), (V{{"dir", "G:\\y"}}));
    EXPECT_EQ(parse_labelled_dirs("a=", false), V{});
    EXPECT_EQ(parse_labelled_dirs("D:\\a=b", true), (V{{"a-b", "D:\\a=b"}}));
}

TEST(ServerBackupPackages, NameGrammar) {
    struct Case {
        const char* name;
        const char* kind;  // nullptr: not a package
        const char* label;
    } cases[] = {
        {"ridizizo-daily-20250301-030000.zip", "daily", nullptr},
        {"ridizizo-weekly-20250302-030000.zip", "weekly", nullptr},
        {"ridizizo-backup-pre-upgrade_2-20250303-101500.zip", "manual", "pre-upgrade_2"},
        {"ridizizo-backup-20240101-000000.zip", "legacy", nullptr},
        {"ridizizo-daily-20250301-0300.zip", nullptr, nullptr},
        {"Ridizizo-daily-20250301-030000.zip", nullptr, nullptr},
        {"ridizizo-backup-a b-20250301-030000.zip", nullptr, nullptr},
        {"ridizizo-daily-20250301-030000.ZIP", nullptr, nullptr},
        {"ridizizo-monthly-20250301-030000.zip", nullptr, nullptr},
        {"ridizizo-backup--20250301-030000.zip", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto k = parse_backup_kind(c.name);
        if (!c.kind) {
            EXPECT_FALSE(k) << c.name;
            continue;
        }
        ASSERT_TRUE(k) << c.name;
        EXPECT_EQ(k->kind, c.kind);
        EXPECT_EQ(k->label.value_or("<none>"), c.label ? c.label : "<none>");
    }
    EXPECT_EQ(stamp_from_name("x-20250301-030000.zip"), "20250301-030000");
    EXPECT_EQ(stamp_from_name("x-2025030-0300001.zip"), "");
}

// A body read as its route reads it: the record and the issues it found.
template <class T>
std::pair<T, std::vector<Issue>> read_body(const std::string& json) {
    std::vector<Issue> issues;
    PyValue document = parse_py_json(json).value;
    PyFields in = PyFields::body(document, issues);
    T out = T::read(in);
    return {std::move(out), std::move(issues)};
}

TEST(ServerBackupBodies, LaxBooleans) {
    struct Case {
        const char* json;
        const char* expect;  // "true", "false" or the issue type
    } cases[] = {
        {"true", "true"}, {"false", "false"}, {"0", "false"}, {"1", "true"}, {"2", "bool_parsing"},
        {"99999999999999999999", "bool_parsing"}, {"0.0", "false"}, {"-0.0", "false"}, {"1.0", "true"},
        {"0.5", "bool_type"}, {"NaN", "bool_type"}, {"\"YES\"", "true"}, {"\"Off\"", "false"}, {"\"t\"", "true"},
        {"\"n\"", "false"}, {"\" yes\"", "bool_parsing"}, {"\"\"", "bool_parsing"}, {"\"maybe\"", "bool_parsing"},
        {"null", "bool_type"}, {"[]", "bool_type"}, {"{}", "bool_type"},
    };
    for (const auto& c : cases) {
        auto [in, issues] = read_body<BackupVerifyIn>(std::string(R"({"deep": )") + c.json + "}");
        std::string got = issues.empty() ? (in.deep ? "true" : "false") : issues.front().type;
        EXPECT_EQ(got, c.expect) << c.json;
    }
    EXPECT_TRUE(is_valid_snapshot_label(std::string(40, 'a')));
    EXPECT_FALSE(is_valid_snapshot_label(std::string(41, 'a')));
    EXPECT_FALSE(is_valid_snapshot_label("é"));
    EXPECT_FALSE(is_valid_snapshot_label(""));
}

TEST(ServerBackupBodies, RestoreRequestIssuesInMemberOrder) {
    auto [bad, issues] = read_body<ServerRestoreIn>(R"({"scope": 5, "exact": "maybe", "confirm": null})");
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_EQ(issues[0].type, "missing");
    EXPECT_EQ(issues[1].type, "string_type");
    EXPECT_EQ(issues[2].type, "bool_parsing");
    EXPECT_EQ(issues[3].type, "string_type");
    auto [ok, none] = read_body<ServerRestoreIn>(R"({"file": "f"})");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ok.scope, "all");
    EXPECT_FALSE(ok.exact);
    EXPECT_EQ(ok.confirm, "");
}

TEST(ServerBackupDatabase, NamesAndHosts) {
    using N = std::vector<std::string>;
    EXPECT_EQ(backup_database_names("mysql://u:p@h:3306/"), (N{"ridizizo", "brindle"}));
    EXPECT_EQ(backup_database_names("mysql://u:p@h:3306/notes?ssl=a/b"), (N{"notes", "brindle"}));
    EXPECT_EQ(backup_database_names("mysql://u:p@h:3306"), (N{"ridizizo", "brindle"}));

    struct Case {
        const char* url;
        const char* host;
        std::int64_t port;
    } cases[] = {
        {"mysql://u:p@[::1]:3307/db", "::1", 3307}, {"mysql://u:p@db.local:abc/db", "db.local", 3306},
        {"mysql://u:p@/db", "127.0.0.1", 3306},     {"mysql:///db", "127.0.0.1", 3306},
        {"mysql://u:p@h:+3310/db", "h", 3310},       {"mysql://u:p@[::1/db", "[::1", 3306},
        {"h2:99", "h2", 99},
    };
    for (const auto& c : cases) {
        auto hp = parse_database_host_port(c.url);
        EXPECT_EQ(hp.host, c.host) << c.url;
        EXPECT_EQ(hp.port, c.port) << c.url;
    }
    auto env = parse_env_lines("A=1\r\nnoeq\nB==2\n");
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"B", "=2"}));
}

TEST(ServerBackupJobs, SecretsMaskedInTails) {
    ::setenv("PLK_TEST_API_TOKEN", "tok-123456", 1);
    ::setenv("PLK_TEST_SHORT_KEY", "abc", 1);
    EXPECT_EQ(mask_secrets("push https://bob:hunter2@dav.example/x done", ""), "push https://bob:***@dav.example/x done");
    EXPECT_EQ(mask_secrets("using tok-123456 and abc", ""), "using *** and abc");
    EXPECT_EQ(mask_secrets("pw is s3cretpw", "mysql://root:s3cretpw@127.0.0.1/db"), "pw is ***");
    EXPECT_EQ(mask_secrets("plain //host/path", ""), "plain //host/path");
}

}  // namespace
}  // namespace pagelark::services::server_backup
