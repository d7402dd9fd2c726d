// The backup console on packages: verify, download, delete, and the restore
// precheck and start.
#include <atomic>
#include <regex>
#include <thread>

#include "admin_backup_fixture.hpp"
#include "db/db_settings.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/server_backup_state.hpp"

namespace pagelark::test {
namespace {

namespace sb = services::server_backup;

// The times in the names set the order of a chain: W is the full base, then D1 and D2 build on it.
// M is older than all three, so it can serve as the base only when W is not there.
constexpr const char* W = "ridizizo-weekly-20250302-030000.zip";
constexpr const char* D1 = "ridizizo-daily-20250303-030000.zip";
constexpr const char* D2 = "ridizizo-daily-20250304-030000.zip";
constexpr const char* M = "ridizizo-backup-keep_me-20250301-120000.zip";

class BackupFiles : public BackupConsoleTest {
protected:
    // The default content has a dump, a directory entry and one upload. Directory entries are not
    // counted, so such a package reports 2 members and 1 file.
    fs::path pkg(const std::string& name, std::vector<std::pair<std::string, std::string>> entries = {
                                               {"ridizizo.sql", "dump"}, {"uploads/", ""}, {"uploads/a.png", "png"}}) {
        write_zip(backups_ / name, entries);
        return backups_ / name;
    }
    TestResponse verify(const std::string& body) { return post("/api/admin/backup/verify", body); }
};

TEST_F(BackupFiles, SingleVerifyAnswersResultAndChains) {
    auto w = pkg(W);
    // The hash is taken from the zip just written, which makes sha_match true. Without a manifest
    // the same field is null, as the precheck test below expects.
    write_file(backups_ / "backup-manifest.json",
               std::string(R"([{"file": ")") + W + R"(", "sha256": ")" + sha256_hex_of_file(w) + "\"}]");
    auto r = verify(std::string(R"({"file": ")") + W + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The size, hash and time vary from run to run and are matched by shape only; the rest is
    // fixed, including the order of the keys. A lone weekly package is its own chain, hence total
    // 1 and restorable 1.
    std::regex form(std::string(R"(\{"ok":true,"backups":\[\{"file":")") + W +
                    R"(","ok":true,"problems":\[\],"checked":\["SHA256","CRC"\],"size_bytes":\d+,"sha256":"[0-9a-f]{64}","sha_match":true,"members":2,"index_entries":0,"mode":"weekly","uploads_mode":"full","created_at":"[^"]+"\}\],"chain":\{"ok":true,"total":1,"restorable":1,"orphans":\[\],"latest_chain":\[")" +
                    W + R"("\]\}\})");
    EXPECT_TRUE(std::regex_match(r.body, form)) << r.body;
    // A job holding the run lock does not stop a single verify.
    write_file(backups_ / ".lock", "");
    EXPECT_EQ(verify(std::string(R"({"file": ")") + W + "\"}").status, 200);
    // Without a file name the request is for a job over the whole folder, and that one does need
    // the run lock, so the lock file turns it away.
    EXPECT_EQ(verify("{}").status, 409);
}

TEST_F(BackupFiles, AtMostTwoSingleChecksAtOnce) {
    pkg(W);
    // The test takes both slots straight from the gate, so the request below is the third check
    // and has to wait for its turn instead of being refused.
    auto& gate = state_->server_backup->jobs.single_checks;
    auto first = gate.try_acquire();
    auto second = gate.try_acquire();
    // Checked before the thread exists: a failed ASSERT returns at once, and destroying a thread
    // that was not joined ends the process.
    ASSERT_TRUE(first && second);
    // Polled while the thread runs, so it is atomic. The answer itself is a plain object and may
    // be read only after the join.
    std::atomic<bool> done{false};
    TestResponse answer;
    std::thread t([&] {
        answer = verify(std::string(R"({"file": ")") + W + "\"}");
        done = true;
    });
    // The wait can only make the check weaker, not wrong: a request that is blocked as it should
    // be leaves done false however long or short the pause is.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    second.release();
    t.join();
    EXPECT_EQ(answer.status, 200);
    // The slot came back when the verify ended.
    auto again = gate.try_acquire();
    // first still holds one slot and again now takes the other, so the next attempt must fail.
    // Together the two checks show that exactly one slot was given back.
    EXPECT_TRUE(again);
    EXPECT_FALSE(gate.try_acquire());
}

// A body of the wrong shape gets 422, while a well-formed body naming an unusable file gets 404. A
// blank name counts as an invalid name, and a valid name without a file has a message of its own.
TEST_F(BackupFiles, VerifyBodies) {
    struct Case {
        const char* body;
        int status;
        const char* fragment;
    } cases[] = {
        {R"({"deep": "maybe"})", 422, R"("type":"bool_parsing","loc":["body","deep"])"},
        {R"({"file": null})", 422, R"({"detail":[{"type":"string_type","loc":["body","file"],"msg":"Input should be a valid string","input":null}]})"},
        {R"({"file": 5, "deep": "maybe"})", 422, R"({"detail":[{"type":"string_type","loc":["body","file"],"msg":"Input should be a valid string","input":5}]})"},
        {R"({"file": "readme.txt"})", 404, R"({"detail":"备份文件名无效"})"},
        {R"({"file": " "})", 404, R"({"detail":"备份文件名无效"})"},
        {R"({"file": "ridizizo-daily-20250303-030000.zip"})", 404, R"({"detail":"备份文件不存在"})"},
        {"", 422, R"("type":"missing")"},
    };
    // Fragments are searched for, but those that run to the closing brackets also pin the length
    // of the error list. With file 5 and deep "maybe", only the error for file is reported.
    for (const auto& c : cases) {
        auto r = verify(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.fragment), std::string::npos) << c.body << " " << r.body;
    }
}

TEST_F(BackupFiles, VerifyJobRecordsItsReport) {
    pkg(W);
    pkg(D1);
    // The text "yes" is accepted as a boolean here, whereas "maybe" is refused with bool_parsing
    // in the test above.
    auto r = verify(R"({"file": "", "deep": "yes"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"started":true,"kind":"verify","started_at":")")) << r.body;
    // The start is answered before the work is done, and the result lands in the last-run record,
    // so that record is read only once the job has ended.
    wait_idle();
    PyValue rec = last_run("verify");
    ASSERT_TRUE(rec.is_obj());
    EXPECT_EQ(rec.find("exit_code")->as_int(), 0);
    EXPECT_TRUE(rec.find("ok")->as_bool());
    const auto& tail = rec.find("tail")->as_arr();
    // Must stop the test on failure, since the fixed indexes below would otherwise read past the
    // end. The lines at 1 and 2 are left out of the comparison.
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail[0].as_str(), "[verify] 目录: " + backups_.string() + "（逐条目比对）");
    EXPECT_EQ(tail[3].as_str(), "  ✓ 恢复链：2 份数据包，2 份可恢复");
    EXPECT_EQ(tail[4].as_str(), "[verify] 全部通过");

    // D1 is untouched but has lost the full package it builds on. The start still answers 200, and
    // the broken chain shows only as exit code 1 in the record.
    fs::remove(backups_ / W);
    ASSERT_EQ(verify("{}").status, 200);
    wait_idle();
    EXPECT_EQ(last_run("verify").find("exit_code")->as_int(), 1);
}

// Covers how the name is taken from the query. An encoded ../etc/passwd is refused as a name with
// 404, and when file is given twice the last one counts: D1 does not exist, yet W is sent.
TEST_F(BackupFiles, Download) {
    auto w = pkg(W);
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 422, R"({"detail":[{"type":"missing","loc":["query","file"],"msg":"Field required","input":null}]})"},
        {"?other=1", 422, R"({"detail":[{"type":"missing","loc":["query","file"],"msg":"Field required","input":null}]})"},
        {"?file=..%2Fetc%2Fpasswd", 404, R"({"detail":"备份文件名无效"})"},
        {std::string("?file=") + D1, 404, R"({"detail":"备份文件不存在"})"},
        {std::string("?file=") + D1 + "&file=" + W, 200, read_file(w)},
    };
    for (const auto& c : cases) {
        auto r = get("/api/admin/backup/download" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        // The headers are compared only for the zip itself; the refusals are JSON and carry no
        // attachment name.
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type").value_or(""), "application/zip");
            EXPECT_EQ(r.header("content-disposition").value_or(""), std::string("attachment; filename=\"") + W + "\"");
        }
    }
    // The file exists and the name is valid, so the 403 can come only from the caller being an
    // ordinary user.
    EXPECT_EQ(send(TestRequest("GET", std::string("/api/admin/backup/download?file=") + W), user_token_).status, 403);
}

TEST_F(BackupFiles, DeleteOnlyLooseManualSnapshots) {
    pkg(M);
    pkg(D1);
    pkg(W);
    // M and W are both listed, so the end of the test can tell removing one entry from emptying
    // the manifest.
    write_file(backups_ / "backup-manifest.json",
               std::string(R"([{"file": ")") + M + R"("}, {"file": ")" + W + R"("}])");
    auto del = [&](const std::string& body) { return post("/api/admin/backup/delete", body); };
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 422, R"({"detail":[{"type":"missing","loc":["body","file"],"msg":"Field required","input":{}}]})"},
        {R"({"file": 5})", 422, R"({"detail":[{"type":"string_type","loc":["body","file"],"msg":"Input should be a valid string","input":5}]})"},
        {std::string(R"({"file": ")") + D1 + "\"}", 400, R"({"detail":"只能删除手动快照——每日 / 每周备份由系统自动轮转"})"},
        {std::string(R"({"file": ")") + W + "\"}", 400, R"({"detail":"只能删除手动快照——每日 / 每周备份由系统自动轮转"})"},
    };
    // None of these requests may delete anything: daily and weekly packages are refused by their
    // kind, even though both files are present.
    for (const auto& c : cases) {
        auto r = del(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The manual snapshot is the base of the daily's chain once the weekly is gone.
    fs::remove(backups_ / W);
    // D1 now finds M as the nearest full package before it, and deleting M would leave it without
    // a base. The extra field in the body is ignored and does not cause a 422.
    auto r = del(std::string(R"({"file": ")") + M + R"(", "other": 1})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"还有增量包以这份快照为底座，删了会断链"})");
    // Removing the dependent package lifts the chain refusal, so the next 409 can come only from
    // the lock file, as its different message confirms.
    fs::remove(backups_ / D1);
    write_file(backups_ / ".lock", "");
    r = del(std::string(R"({"file": ")") + M + "\"}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"有任务在运行，稍后再删"})");
    fs::remove(backups_ / ".lock");
    r = del(std::string(R"({"file": ")") + M + "\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"deleted":")") + M + "\"}");
    EXPECT_FALSE(fs::exists(backups_ / M));
    // Only the entry for M is taken out. The one for W stays although its file was removed above,
    // so a delete does not tidy up other entries.
    EXPECT_EQ(read_file(backups_ / "backup-manifest.json"), std::string(R"([{"file": ")") + W + "\"}]");
}

TEST_F(BackupFiles, DeleteRacingAStart) {
    ::setenv("FAKE_SLEEP", "1", 1);
    // Which thread gets in first is left to the scheduler; several rounds raise the chance of
    // seeing both orders.
    for (int round = 0; round < 5; ++round) {
        // A round in which the delete wins removes the file, so it has to be made anew each time.
        pkg(M);
        TestResponse deleted, started;
        std::thread a([&] { deleted = post("/api/admin/backup/delete", std::string(R"({"file": ")") + M + "\"}"); });
        std::thread b([&] { started = post("/api/admin/backup/run", "{}"); });
        a.join();
        b.join();
        // Either the delete went first (then the file is gone) or it was refused.
        if (deleted.status == 200) {
            EXPECT_FALSE(fs::exists(backups_ / M));
        } else {
            // The delete may lose only to a start that went through, so a refusal goes with an
            // intact file and a started job. When the delete wins, the start's status is left
            // open.
            EXPECT_EQ(deleted.status, 409) << deleted.body;
            EXPECT_TRUE(fs::exists(backups_ / M));
            EXPECT_EQ(started.status, 200);
        }
        // A job carried over into the next round would hold the lock, and both requests would then
        // be refused without any race.
        wait_idle();
    }
}

TEST_F(BackupFiles, PrecheckPlansTheChain) {
    pkg(W);
    // The directory entry a/ does not count, so D1 brings 1 file. D2 holds nothing but two dumps
    // and brings 0, which with the single upload in W gives a total_files of 2.
    pkg(D1, {{"ridizizo.sql", "d"}, {"a/", ""}, {"a/b.txt", "b"}});
    pkg(D2, {{"ridizizo.sql", "d"}, {"extra.sql", "e"}});
    auto r = post("/api/admin/backup/restore/precheck", std::string(R"({"file": ")") + D2 + R"(", "scope": "files", "exact": 1})");
    ASSERT_EQ(r.status, 200) << r.body;
    // A printf format and a regex at once: snprintf fills in the percent fields, and the backslash
    // escapes pass through for the regex. The arguments must keep the order file, mode, uploads
    // mode, file count, dumps.
    std::string member = R"(\{"file":"%s","mode":"%s","label":null,"uploads_mode":"%s","created_at":"[^"]+","files":%d,"bytes":\d+,"sqls":\[%s\]\})";
    auto m = [&](const char* f, const char* mode, const char* up, int files, const char* sqls) {
        char buf[512];
        std::snprintf(buf, sizeof buf, member.c_str(), f, mode, up, files, sqls);
        return std::string(buf);
    };
    // The chain runs from the full base to the chosen package, oldest first, with members in the
    // same order. The number 1 sent for exact comes back as true.
    std::regex form(std::string(R"(\{"file":")") + D2 + R"(","found":true,"chain":\[")" + W + "\",\"" + D1 + "\",\"" + D2 +
                    R"("\],"members":\[)" + m(W, "weekly", "full", 1, R"("ridizizo.sql")") + "," +
                    m(D1, "daily", "incremental", 1, R"("ridizizo.sql")") + "," +
                    m(D2, "daily", "incremental", 0, R"("ridizizo.sql","extra.sql")") +
                    R"(\],"problems":\[\],"warnings":\[\],"scope":"files","exact":true,"sha256":"[0-9a-f]{64}","sha_match":null,"total_files":2,"database":\{"main":"ridizizo","others":\["brindle"\],"mode":"direct","host":"127.0.0.1","port":3306,"container":null\},"data_dir":")" +
                    (root_ / "data").string() + R"(","safety_snapshot":true\})");
    EXPECT_TRUE(std::regex_match(r.body, form)) << r.body;
}

TEST_F(BackupFiles, PrecheckProblems) {
    pkg(D1, {{"ridizizo.sql", "d"}});
    // A plan with problems is still a 200 answer; the problems are data for the caller to show,
    // and only the restore itself turns them into a refusal.
    auto plan = [&](const std::string& body) {
        auto r = post("/api/admin/backup/restore/precheck", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return boost::json::parse(r.body).as_object();
    };
    // No base: no database work at all.
    auto p = plan(std::string(R"({"file": ")") + D1 + "\"}");
    // A null chain means no base was found. The hash of the chosen file is still given, but the
    // database part is left out and docker is never called.
    EXPECT_EQ(p.at("chain"), nullptr);
    EXPECT_TRUE(p.at("members").as_array().empty());
    EXPECT_EQ(boost::json::serialize(p.at("problems")),
              R"(["选中的是增量包，但找不到它之前最近的全量包（weekly / 旧版 / 手动快照）作底座，无法恢复"])");
    EXPECT_TRUE(p.contains("sha256"));
    EXPECT_FALSE(p.contains("database"));
    EXPECT_FALSE(fs::exists(root_ / "bin" / "docker.calls"));

    // A damaged base is reported, and an unreadable member stays in the chain.
    auto w = pkg(W, {{"ridizizo.sql", "base-dump-bytes"}});
    // The damage is in an entry's data, so the zip still opens and fails on its checksum. The text
    // file written next is no zip at all and gets a different message.
    flip_byte_of(w, "base-dump-bytes");
    write_file(backups_ / "ridizizo-daily-20250302-120000.zip", "text, not a zip");
    // Here the marker is a folder with a file in it, while the restore test below uses a plain
    // file; both count as a restore in progress.
    write_file(backups_ / ".restore-in-progress/x", "");
    ::setenv("BACKUP_PRE_RESTORE_SNAPSHOT", "0", 1);
    p = plan(std::string(R"({"file": ")") + D1 + R"(", "scope": "db", "exact": true})");
    EXPECT_EQ(boost::json::serialize(p.at("chain")),
              std::string(R"([")") + W + R"(","ridizizo-daily-20250302-120000.zip",")" + D1 + "\"]");
    // The chain names three packages, but the one that cannot be opened has no content to
    // describe, so only two members are listed.
    EXPECT_EQ(p.at("members").as_array().size(), 2u);
    EXPECT_EQ(boost::json::serialize(p.at("problems")),
              std::string(R"(["恢复链成员 )") + W + R"(: zip 校验失败，损坏条目: Invalid checksum",)" +
                  R"("恢复链成员 ridizizo-daily-20250302-120000.zip: zip 无法打开（已损坏）: File is not a zip file",)" +
                  R"("已有一份数据还原正在进行"])");
    EXPECT_EQ(boost::json::serialize(p.at("warnings")),
              R"(["数据库将被整库替换为备份时点的状态，之后新增的数据会丢失（还原前会自动打一份安全快照）",)"
              R"("--exact 需要「备份时存在的文件清单」，该备份里没有，本次不隔离多余文件"])");
    // Only the exact value "0" switches the snapshot off. The value with a leading blank, set
    // next, leaves it on.
    EXPECT_EQ(p.at("safety_snapshot"), false);
    ::setenv("BACKUP_PRE_RESTORE_SNAPSHOT", " 0", 1);
    EXPECT_EQ(plan(std::string(R"({"file": ")") + D1 + "\"}").at("safety_snapshot"), true);
}

// The database is reached through docker only when the container runs and a root password is
// found, either in the environment or by a second probe. A stopped or slow docker falls back to a
// direct connection without a problem being reported.
TEST_F(BackupFiles, PrecheckDatabaseTarget) {
    pkg(W);
    const std::string body = std::string(R"({"file": ")") + W + R"(", "scope": "db"})";
    struct Case {
        const char* docker;
        const char* root_password;  // nullptr: unset
        const char* database;
        const char* problem;  // nullptr: none
    } cases[] = {
        {"stopped", nullptr, R"({"main":"ridizizo","others":["brindle"],"mode":"direct","host":"127.0.0.1","port":3306,"container":null})", nullptr},
        {"slow", nullptr, R"({"main":"ridizizo","others":["brindle"],"mode":"direct","host":"127.0.0.1","port":3306,"container":null})", nullptr},
        {"running", "set-in-env", R"({"main":"ridizizo","others":["brindle"],"mode":"docker","host":"127.0.0.1","port":3306,"container":"mysql-container"})", nullptr},
        {"running-pw", nullptr, R"({"main":"ridizizo","others":["brindle"],"mode":"docker","host":"127.0.0.1","port":3306,"container":"mysql-container"})", nullptr},
        {"running", nullptr, R"({"main":"ridizizo","others":["brindle"]})",
         "拿不到 MySQL root 密码（MYSQL_ROOT_PASSWORD 未设置且 docker inspect 失败）"},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_DOCKER", c.docker, 1);
        if (c.root_password) ::setenv("MYSQL_ROOT_PASSWORD", c.root_password, 1); else ::unsetenv("MYSQL_ROOT_PASSWORD");
        // The log of docker calls is cleared for each case; otherwise a probe made for an earlier
        // case would be counted for this one.
        fs::remove(root_ / "bin" / "docker.calls");
        auto r = post("/api/admin/backup/restore/precheck", body);
        ASSERT_EQ(r.status, 200);
        auto p = boost::json::parse(r.body).as_object();
        EXPECT_EQ(boost::json::serialize(p.at("database")), c.database) << c.docker;
        std::string problems = boost::json::serialize(p.at("problems"));
        EXPECT_EQ(problems, c.problem ? std::string("[\"") + c.problem + "\"]" : "[]") << c.docker;
        // The password never reaches the answer, and the second probe runs only without it.
        EXPECT_EQ(r.body.find("second"), std::string::npos);
        std::string probes = read_file(root_ / "bin" / "docker.calls");
        // The --format argument marks the second probe. With "running" and a password in the
        // environment the right side is false, so it must not appear; with "running-pw" and none
        // set, it must.
        EXPECT_EQ(probes.find("--format") != std::string::npos, std::string(c.docker).starts_with("running") && !c.root_password) << probes;
    }
}

TEST_F(BackupFiles, PrecheckWithoutDatabaseUrl) {
    // A URL of blanks counts as not set. The database names are still reported, but mode and host
    // are missing and docker is not asked.
    state_->config.db->database_url = "  ";
    pkg(W);
    for (const char* scope : {"files", "db"}) {
        auto r = post("/api/admin/backup/restore/precheck", std::string(R"({"file": ")") + W + R"(", "scope": ")" + scope + "\"}");
        auto p = boost::json::parse(r.body).as_object();
        EXPECT_EQ(boost::json::serialize(p.at("database")), R"({"main":"ridizizo","others":["brindle"]})");
        // The missing URL is a problem only when the database is to be restored; a restore of
        // files alone goes ahead without it.
        EXPECT_EQ(p.at("problems").as_array().size(), std::string(scope) == "db" ? 1u : 0u) << scope;
    }
    EXPECT_FALSE(fs::exists(root_ / "bin" / "docker.calls"));
}

TEST_F(BackupFiles, RestoreStart) {
    pkg(W);
    pkg(D1);
    auto restore = [&](const std::string& body) { return post("/api/admin/backup/restore", body); };
    const std::string confirm_msg = R"({"detail":"请输入「恢复」两个字确认"})";
    const std::string scope_msg = R"({"detail":"scope 只支持 all / db / files"})";
    // The cases fix the order of the checks: with both a wrong confirm and a wrong scope, the
    // confirm message wins. Neither value is trimmed, so a leading blank in the confirm word or a
    // trailing one in "db " is refused.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {std::string(R"({"file": ")") + W + "\"}", 400, confirm_msg},
        {std::string(R"({"file": ")") + W + R"(", "confirm": " 恢复"})", 400, confirm_msg},
        {std::string(R"({"file": ")") + W + R"(", "confirm": "ok", "scope": "ALL"})", 400, confirm_msg},
        {std::string(R"({"file": ")") + W + R"(", "confirm": "恢复", "scope": "ALL"})", 422, scope_msg},
        {std::string(R"({"file": ")") + W + R"(", "confirm": "恢复", "scope": "db "})", 422, scope_msg},
        {R"({"file": "ridizizo-daily-20250309-030000.zip", "confirm": "恢复"})", 404, R"({"detail":"备份文件不存在"})"},
    };
    for (const auto& c : cases) {
        auto r = restore(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // Two problems in one refusal.
    write_file(backups_ / ".restore-in-progress", "");
    write_file(backups_ / "backup-manifest.json", std::string(R"([{"file": ")") + W + R"(", "sha256": "00"}])");
    // The false hash and the marker file fail the precheck together, and both messages are joined
    // into a single detail, the package's problem first.
    auto r = restore(std::string(R"({"file": ")") + W + R"(", "confirm": "恢复"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":"预检未通过：SHA256 与清单不符：文件被改动或存坏了；已有一份数据还原正在进行"})");
    // Both causes must go, or the starts below would be refused by the same precheck.
    fs::remove(backups_ / ".restore-in-progress");
    fs::remove(backups_ / "backup-manifest.json");

    // Warnings never stop the start; "--exact" is the seventh argument.
    r = restore(std::string(R"({"file": ")") + D1 + R"(", "confirm": "恢复", "scope": "db", "exact": true})");
    ASSERT_EQ(r.status, 200) << r.body;
    wait_idle();
    EXPECT_EQ(calls("restore.py").substr(0, calls("restore.py").find('\n')),
              std::string("argv: [--file] [") + D1 + "] [--scope] [db] [--yes] [--maintenance] [--exact]");
    // Without exact in the body the flag is absent from the arguments. The comparison relies on
    // the first recorded line being that of the latest run.
    r = restore(std::string(R"({"file": ")") + W + R"(", "confirm": "恢复", "scope": "files"})");
    ASSERT_EQ(r.status, 200) << r.body;
    wait_idle();
    EXPECT_EQ(calls("restore.py").substr(0, calls("restore.py").find('\n')),
              std::string("argv: [--file] [") + W + "] [--scope] [files] [--yes] [--maintenance]");
    // A clean plan is still refused while another job runs.
    write_file(backups_ / ".lock-sync", "");
    // The same request was accepted just above, so the plan itself is sound. The lock is the one
    // named for sync, which shows that a restore waits for that kind of job too, with 409 and not
    // the 400 of a failed precheck.
    r = restore(std::string(R"({"file": ")") + W + R"(", "confirm": "恢复", "scope": "files"})");
    EXPECT_EQ(r.status, 409);
}

}  // namespace
}  // namespace pagelark::test
