// Reading and rehearsing backup packages built in memory: refusals,
// member-name rules, bombs, the rehearsal's checks and verdicts (samples
// drawn by a seeded generator), and the stored-report summaries.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "core/clock.hpp"
#include "http/io_runtime.hpp"
#include "services/accounts/crypto.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/backup/restore_rehearsal.hpp"
#include "support/restore_fixtures.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::backup {
namespace {

using test::flip_byte;
using test::manifest_json;
using test::note_file;
using test::patch_declared_size;
using test::ZipEntry;

// The smallest package that the reader accepts: a manifest and one note. Extras are added behind
// them, so a refusal in a test that uses it comes from the extras.
std::string minimal(std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}, {"notes/1-a.md", note_file(1, "a")}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return test::zip_bytes(entries);
}

// The reader returns either a package or the refusal text; "accepted" stands in for a package so
// that a test can compare strings.
std::string refusal(std::string_view bytes) {
    auto r = read_user_backup_package(bytes);
    if (auto* text = std::get_if<std::string>(&r)) return *text;
    return "accepted";
}

// Reports a refusal as a test failure and returns an empty package, since ASSERT cannot be used in
// a function that returns a value. The caller's later checks still run.
UserBackupPackage accepted(std::string_view bytes) {
    auto r = read_user_backup_package(bytes);
    if (auto* text = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *text;
        return {};
    }
    return std::move(std::get<UserBackupPackage>(r));
}

// An e-book member is named after the SHA-256 of its bytes. Members that use this name hold
// exactly "book bytes", so name and content agree.
const std::string kSha = sha256_hex("book bytes");

// Nothing but the end records, a zip64 one claiming `count` members.
std::string end_records_claiming(std::uint64_t count) {
    std::string s;
    // Writes the low byte first, as zip requires: 0x06064b50 comes out as 50 4b 06 06, that is
    // "PK" and two sixes.
    auto le = [&s](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The zip64 end record. 44 is the size of what follows the size field: 2+2+8+8+8+8+8 bytes.
    // The count appears twice, for this disk and for the whole archive, and the directory is given
    // as empty.
    le(0x06064b50, 4), le(44, 8), le(45, 2), le(45, 2), le(0, 8), le(count, 8), le(count, 8), le(0, 8), le(0, 8);
    // The locator that leads a reader to the zip64 record, which sits at offset 0 because the
    // string starts with it.
    le(0x07064b50, 4), le(0, 4), le(0, 8), le(1, 4);
    // The classic end record. Fields filled with ones tell a reader to take the real numbers from
    // the zip64 record.
    le(0x06054b50, 4), le(0, 4), le(0xffff, 2), le(0xffff, 2), le(0xffffffff, 4), le(0xffffffff, 4), le(0, 2);
    return s;
}

TEST(RestoreReader, Refusals) {
    // The third field stores a member uncompressed, so its text stands in the archive as is and
    // flip_byte can find it. This archive also lacks a manifest.
    std::string damaged = test::zip_bytes({{"assets/a.png", "DAMAGED-DATA", true}, {"notes/1-a.md", note_file(1, "a")}});
    flip_byte(damaged, "DAMAGED-DATA");
    std::string long_entry = test::zip_bytes(
        {{"manifest.json", manifest_json()}, {"notes/1-a.md", note_file(1, "a")}, {"x.bin", "0123456789", true}});
    // Ten bytes are stored but nine declared, so the data runs past its declared end.
    patch_declared_size(long_entry, "x.bin", 9);
    std::string big_entry = minimal({{"zeros.bin", "0"}});
    // 600 MiB is declared for a single byte of data, so the refusal rests on the declared size and
    // nothing large has to be built.
    patch_declared_size(big_entry, "zeros.bin", 600u << 20);
    std::vector<ZipEntry> many;
    for (int i = 0; i < 5; ++i) many.push_back({"part" + std::to_string(i), "x"});
    std::string big_total = minimal(many);
    // Each part stays below the 500 MiB allowed for one entry, but five times 450 is 2250 MiB,
    // above the total of 2048.
    for (int i = 0; i < 5; ++i) patch_declared_size(big_total, "part" + std::to_string(i), 450u << 20);

    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    // The rows pair limits with their neighbours. 314,572,800 bytes is 300 MiB: that size gets as
    // far as the zip check, while one byte more is refused for size. A claim of 250,000 members
    // likewise passes the count gate and fails only because no directory is there. The damaged
    // asset is reported instead of the missing manifest, so all data is checked first, even of
    // unused members. An e-book with an unnamed category does not count as something to import.
    std::vector<Case> cases{
        {"one byte over the limit", std::string(314'572'801, 'x'), "备份包过大"},
        {"exactly the limit passes the size gate", std::string(314'572'800, 'x'), "不是有效的 zip 备份包"},
        {"not a zip", "PK nothing", "不是有效的 zip 备份包"},
        {"end records claiming a billion members", end_records_claiming(1'000'000'000), "备份包条目过多（上限 250000 个）"},
        {"end records claiming the bound", end_records_claiming(250'000), "不是有效的 zip 备份包"},
        {"damaged unused entry before a missing manifest", damaged, "压缩包损坏：条目 assets/a.png 数据校验失败"},
        {"data beyond the declared size", long_entry, "压缩包损坏：条目 x.bin 数据校验失败"},
        {"one entry over 500 MiB", big_entry, "备份包解压后总量超出安全上限"},
        {"entries over 2 GiB in all", big_total, "备份包解压后总量超出安全上限"},
        {"no manifest", test::zip_bytes({{"notes/1-a.md", note_file(1, "a")}}),
         "备份包缺少 manifest.json，不是 Pagelark 备份包"},
        {"manifest not JSON", test::zip_bytes({{"manifest.json", "{nope"}, {"notes/1-a.md", note_file(1, "a")}}),
         "manifest.json 解析失败"},
        {"manifest an array", test::zip_bytes({{"manifest.json", "[]"}}), "这不是 Pagelark 的备份包"},
        {"app in other case", test::zip_bytes({{"manifest.json", R"({"app":"pagelark"})"}}), "这不是 Pagelark 的备份包"},
        {"app a number", test::zip_bytes({{"manifest.json", R"({"app":1})"}}), "这不是 Pagelark 的备份包"},
        {"no app", test::zip_bytes({{"manifest.json", R"({"kind":"user-backup"})"}}), "这不是 Pagelark 的备份包"},
        {"nothing to import",
         test::zip_bytes({{"manifest.json", R"({"app":"Pagelark"})"},
                          {"notes/1-a.md", "no front matter"},
                          {"categories.json", R"([{"name":""},{"id":1}])"},
                          {"ebooks/" + kSha + ".epub", "book bytes"}}),
         "备份包里没有可导入的笔记"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.want) << c.name;

    // No kind or format version needed; categories alone make a package.
    EXPECT_EQ(refusal(test::zip_bytes({{"manifest.json", R"({"app":"Pagelark"})"},
                                       {"categories.json", R"([{"name":"Work"}])"}})),
              "accepted");
}

// Read in parts on the blocking pool: the same package, the same refusal
// (the first damaged entry in zip order, whichever part finds it).
TEST(RestoreReader, ReadInPartsGivesTheSameResult) {
    http::IoRuntime rt(1, 8);
    std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}};
    // Bodies that do not pack small: a part takes a reader of its own only
    // for notes that pack to more than the reader's directory holds.
    std::mt19937_64 rng(5);
    for (int i = 1; i <= 1500; ++i) {
        const std::string dir = i % 10 == 0 ? "trash/" : "notes/";
        std::string body = "body " + std::string(static_cast<std::size_t>(i % 97), 'x');
        // Adds 200 random numbers of up to 20 digits, some thousand digits a note, which
        // compression cannot shrink to almost nothing.
        for (int k = 0; k < 200; ++k) body += std::to_string(rng());
        // Two stored members, so that their bytes can be damaged in place.
        entries.push_back({dir + std::to_string(i) + "-n.md", note_file(i, "n" + std::to_string(i), "", body),
                           i == 300 || i == 1200});
    }
    // These bytes are not valid UTF-8, so the member is passed over without a refusal. That leaves
    // 1500 notes out of 1501 note members.
    entries.push_back({"notes/0-bad.md", "\xff\xfe not text"});
    const std::string good = test::zip_bytes(entries);
    std::string damaged = good;
    // Note 1200 is damaged as well as note 300, and the two lie far apart in the archive. A reader
    // that returned the first failure to finish could name the later one; the expected text names
    // the earlier.
    flip_byte(damaged, "\"n1200\"");
    flip_byte(damaged, "\"n300\"");

    auto in_parts = read_user_backup_package(good, rt);
    ASSERT_TRUE(std::holds_alternative<UserBackupPackage>(in_parts));
    const auto& parted = std::get<UserBackupPackage>(in_parts).notes;
    const auto whole = accepted(good).notes;
    ASSERT_EQ(parted.size(), 1500u);
    ASSERT_EQ(whole.size(), parted.size());
    // Compares position by position, since results joined from several parts must keep the order
    // of the sequential read.
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(parted[i].path, whole[i].path) << i;
        EXPECT_EQ(parted[i].id, whole[i].id) << i;
        EXPECT_EQ(parted[i].content, whole[i].content) << i;
    }
    auto refused = read_user_backup_package(damaged, rt);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    // Checked against the sequential reader first and then against the literal text, so both
    // readers cannot drift together unnoticed.
    EXPECT_EQ(std::get<std::string>(refused), refusal(damaged));
    EXPECT_EQ(std::get<std::string>(refused), "压缩包损坏：条目 trash/300-n.md 数据校验失败");
}

TEST(RestoreReader, MemberNames) {
    const std::string hex(64, 'a');
    struct Case {
        std::string name;
        bool note, ebook;
    };
    std::vector<Case> cases{
        {"notes/x.md", true, false},
        {"trash/1-a.md", true, false},
        {"notes/.md", false, false},
        {"notes/sub/1.md", false, false},
        {"other/1.md", false, false},
        {"Notes/1.md", false, false},
        {"notes/1.MD", false, false},
        {"notes/1.txt", false, false},
        {"ebooks/" + hex + ".epub", false, true},
        {"ebooks/" + hex + ".plkbook", false, true},
        {"ebooks/" + std::string(64, 'A') + ".epub", false, false},
        {"ebooks/" + std::string(63, 'a') + ".epub", false, false},
        {"ebooks/" + std::string(65, 'a') + ".epub", false, false},
        {"ebooks/" + hex + ".EPUB", false, false},
        {"ebooks/" + hex + ".pdf", false, false},
        {"ebooks/" + hex + ".epub.txt", false, false},
    };
    // Both checks are case-sensitive and look at the whole name. A note must lie directly in
    // notes/ or trash/ and have something before ".md". An e-book needs exactly 64 lowercase hex
    // digits and a known extension at the very end.
    for (const auto& c : cases) {
        EXPECT_EQ(is_note_member_name(c.name), c.note) << c.name;
        EXPECT_EQ(is_ebook_member_name(c.name), c.ebook) << c.name;
    }
}

TEST(RestoreReader, AcceptedPackage) {
    std::string ebook_big = "big";
    const std::string big_sha = sha256_hex(ebook_big);
    // Mixes good members with ones that must be dropped without refusing the package: a note
    // without front matter, a note with a byte that is not UTF-8, a category with an empty name,
    // sections of the wrong JSON type, and an e-book name in capitals. The asset count in the
    // manifest is text on purpose.
    std::string bytes = test::zip_bytes({
        {"manifest.json", manifest_json(R"({"assets": "3", "categories": 2})")},
        {"trash/2-b.md", note_file(2, "b", "status: normal\n")},
        {"notes/9-z.md", note_file(9, "z", "status: trashed\ncategories: [\"Work\"]\n", "text")},
        {"notes/bad.md", "not a note"},
        {"notes/latin1.md", note_file(3, "\xe9")},
        {"categories.json", R"([{"id": 1, "name": "Work"}, {"name": ""}, 5, {"name": "Home", "parent_id": 1}])"},
        {"settings.json", R"({ "theme": "dark" })"},
        {"habits.json", "[1]"},
        {"habits_days.json", R"([{"habitId": "h"}])"},
        {"vocab.json", R"({"not": "a list"})"},
        {"words.json", R"([{"word": "a"}, {"word": "b"}])"},
        {"plugin_data.json", R"([{"key": "plugin_x"}])"},
        {"ebooks/" + kSha + ".epub", "book bytes"},
        {"ebooks/" + big_sha + ".txt", ebook_big},
        {"ebooks/" + std::string(64, 'A') + ".epub", "ignored"},
        {"assets/", ""},
        {"assets/a.png", "x"},
        {"assets/sub/b.png", "y"},
    });
    // One byte more than 100 MiB. The e-book is left out, but the package is still accepted.
    patch_declared_size(bytes, "ebooks/" + big_sha + ".txt", 104'857'601);
    UserBackupPackage p = accepted(bytes);

    ASSERT_EQ(p.notes.size(), 2u);
    // The trash note comes first in the archive but last here, so the result does not follow zip
    // order.
    EXPECT_EQ(p.notes[0].path, "notes/9-z.md");
    // The status line beats the folder: this note lies in notes/ but is trashed, and the one in
    // trash/ is not.
    EXPECT_TRUE(p.notes[0].trashed);
    EXPECT_EQ(p.notes[0].categories, std::vector<std::string>{"Work"});
    EXPECT_EQ(p.notes[1].path, "trash/2-b.md");
    EXPECT_FALSE(p.notes[1].trashed);
    // The entry with an empty name and the bare 5 are gone, leaving Work and Home.
    ASSERT_EQ(p.categories.size(), 2u);
    EXPECT_EQ(p.categories[1].find("name")->as_str(), "Home");
    // Settings are kept as their original text, inner spaces included, not parsed and written
    // again.
    EXPECT_EQ(p.settings_json, R"({ "theme": "dark" })");
    // A habits file that holds a list gives an empty object, so code using it can rely on the
    // type.
    EXPECT_TRUE(p.habits.is_obj());
    EXPECT_EQ(p.habits.size(), 0u);
    EXPECT_EQ(p.habit_days.size(), 1u);
    EXPECT_EQ(p.sections.size(), 2u);
    // A section whose file is not a list is present but empty, whereas a section without a file
    // has no key at all.
    EXPECT_TRUE(p.sections.at("vocab").empty());
    EXPECT_EQ(p.sections.at("words").size(), 2u);
    EXPECT_FALSE(p.sections.contains("comments"));
    EXPECT_EQ(p.plugin_data.size(), 1u);
    ASSERT_EQ(p.ebooks.size(), 1u);
    EXPECT_EQ(p.ebooks[0].file_name, kSha + ".epub");
    EXPECT_EQ(p.ebooks[0].bytes, "book bytes");
    // The entry "assets/" is a folder and is not counted; files in subfolders are.
    EXPECT_EQ(p.assets_in_zip, 2u);
    EXPECT_EQ(p.assets_in_manifest, 3);
    EXPECT_EQ(p.manifest.find("kind")->as_str(), "user-backup");
}

// ---- rehearsal ----

void pin(Clock& c) {
    // Sets the clock to 01:00 UTC on 6 May 2024. Reports show it as 09:00:00, eight hours ahead.
    c.pin(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(5),
                                                            std::chrono::day(6)}) +
          std::chrono::hours(1));
}

// Pins the clock and seeds the generator, so the same bytes and seed give the same report, samples
// included. An outright refusal fails the test and yields an empty outcome.
RehearsalOutcome rehearse(std::string_view bytes, std::uint64_t seed = 7) {
    Clock clock;
    pin(clock);
    std::mt19937_64 rng(seed);
    auto r = run_restore_rehearsal(bytes, "pkg.zip", clock, &rng);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return {};
    }
    return std::move(std::get<RehearsalOutcome>(r));
}

std::string report_text(const RehearsalReport& r) {
    return py_json_text(rehearsal_report_value(r), PyJsonStyle::Compact);
}

// The first eight bytes are the PNG signature; what follows need not be a real image, because only
// the start is examined.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-image";

TEST(RestoreRehearsal, NotAZipAndSizeGate) {
    Clock clock;
    pin(clock);
    // Oversized input and too many members are refused with plain text and produce no report. The
    // count limit is inclusive, so 250,001 is the first number refused.
    auto too_big = run_restore_rehearsal(std::string(314'572'801, 'x'), "f", clock);
    EXPECT_EQ(std::get<std::string>(too_big), "备份包过大");
    auto too_many = run_restore_rehearsal(end_records_claiming(250'001), "f", clock);
    EXPECT_EQ(std::get<std::string>(too_many), "备份包条目过多（上限 250000 个）");

    // At exactly the size limit the bytes are examined, and the outcome is a "corrupt" report
    // without a view instead of a refusal.
    auto out = rehearse(std::string(314'572'800, 'x'));
    EXPECT_FALSE(out.view);
    // Fixes the layout of a report that stopped early: counts and checks are empty objects, while
    // the manifest fields are null.
    EXPECT_EQ(report_text(out.report),
              R"({"filename":"pkg.zip","size":314572800,"created_at":"2024-05-06T09:00:00","verdict":"corrupt",)"
              R"("summary":"压缩包损坏：不是有效的 zip 文件","issues":[],"counts":{},"manifest_counts":null,)"
              R"("exported_at":null,"kind":null,"checks":{},"samples":{"notes":[],"assets":[]}})");
}

TEST(RestoreRehearsal, DamagedEntries) {
    std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}};
    // The "!" ends each payload so that it can be found on its own: "PAYLOAD-1" alone would also
    // match the start of "PAYLOAD-10".
    for (int i = 0; i < 30; ++i) entries.push_back({"assets/f" + std::to_string(i), "PAYLOAD-" + std::to_string(i) + "!", true});
    std::string bytes = test::zip_bytes(entries);
    for (int i = 0; i < 30; ++i) flip_byte(bytes, "PAYLOAD-" + std::to_string(i) + "!");
    auto out = rehearse(bytes);
    const auto& r = out.report;
    EXPECT_EQ(r.verdict, "corrupt");
    // The summary gives the full number, 30, while the listed names and the issues stop at 20. The
    // manifest makes the 31st entry.
    EXPECT_EQ(r.summary, "压缩包损坏：30 个条目校验失败，当前库未受任何影响");
    ASSERT_TRUE(r.checks.zip_crc);
    EXPECT_FALSE(r.checks.zip_crc->ok);
    EXPECT_EQ(r.checks.zip_crc->entries, 31);
    EXPECT_EQ(r.checks.zip_crc->bad_entries.size(), 20u);
    EXPECT_EQ(r.checks.zip_crc->bad_entries[0], "assets/f0");
    EXPECT_EQ(r.issues.size(), 20u);
    EXPECT_EQ(r.issues[0], "条目 CRC 校验失败（损坏）：assets/f0");
    // Damage ends the rehearsal after the checksum pass, so there are no note checks, no manifest
    // comparison and no view.
    EXPECT_FALSE(r.checks.notes);
    EXPECT_FALSE(r.manifest_diff);
    EXPECT_FALSE(out.view);
}

TEST(RestoreRehearsal, ManifestRefusals) {
    auto missing = rehearse(test::zip_bytes({{"notes/1-a.md", note_file(1, "a")}}));
    EXPECT_EQ(missing.report.verdict, "invalid");
    EXPECT_EQ(missing.report.summary, "这不是 Pagelark 的备份包（缺少合法 manifest）");
    EXPECT_TRUE(missing.report.issues.empty());
    // The checksum pass comes before the manifest is looked at, so its result is present even in
    // this report.
    EXPECT_TRUE(missing.report.checks.zip_crc);
    EXPECT_FALSE(missing.view);

    auto broken = rehearse(test::zip_bytes({{"manifest.json", "{"}}));
    EXPECT_EQ(broken.report.verdict, "invalid");
    // A manifest that cannot be parsed gets the same verdict as a missing one, but here an issue
    // gives the reason.
    EXPECT_EQ(broken.report.issues, std::vector<std::string>{"manifest.json 解析失败"});
}

TEST(RestoreRehearsal, CompletePackageIsOk) {
    // The manifest comes last in the archive, so its place must not matter. Its counts include a
    // boolean, a fraction, a number beyond 64 bits and a key with no counterpart, to exercise the
    // comparison.
    std::string bytes = test::zip_bytes({
        {"notes/1-a.md", note_file(1, "a", "", "héllo")},
        {"trash/2-b.md", note_file(2, "b", "status: trashed\n")},
        {"categories.json", R"([{"name": "c", "kind": "collection"}, {"name": "d"}])"},
        {"settings.json", "[1, 2]"},
        {"vocab.json", "[{}, {}]"},
        {"habits.json", R"({"habits": [{"habitId": "h1"}]})"},
        {"habits_days.json", R"([{"habitId": "h1"}, 3])"},
        {"plugin_data.json", R"([{"key": "plugin_x", "stat": {"b": 2, "a": "t", "c": 1.5}}, {}, {}, 4])"},
        {"ebooks/" + kSha + ".epub", "book bytes"},
        {"assets/a.png", kPng},
        {"manifest.json", manifest_json(R"({"notes": true, "trashed_notes": 1, "assets": 1, "nope": 3, "x": 1.5,
                                            "big": 99999999999999999999})")},
    });
    auto out = rehearse(bytes);
    const auto& r = out.report;
    EXPECT_EQ(r.verdict, "ok") << report_text(r);
    EXPECT_EQ(r.summary, "备份完整可用：全部条目校验通过，抽查正文与附件均可打开");
    // Unusable settings are listed as an issue yet leave the verdict at "ok".
    EXPECT_EQ(r.issues, std::vector<std::string>{"settings.json 解析失败（不是 JSON 对象）"});
    std::string text = report_text(r);
    // The one collection is also among the two categories. Of four plug-in entries the three
    // objects count. From the "stat" object, numbers become counts prefixed with the plug-in key:
    // b gives 2, c is cut from 1.5 to 1, and the text a is skipped.
    EXPECT_NE(text.find(R"("counts":{"notes":1,"trashed_notes":1,"categories":2,"collections":1,"assets":1,"ebooks":1,)"
                        R"("vocab":2,"habits":1,"habit_days":2,"plugin_data":3,"plugin_x_b":2,"plugin_x_c":1})"),
              std::string::npos)
        << text;
    // Keys are sorted. True counts as 1 and so matches, "nope" has nothing to be compared with,
    // and x and big do not appear because they are not 64-bit integers.
    EXPECT_NE(text.find(R"("manifest_diff":[{"key":"assets","claimed":1,"actual":1,"status":"match"},)"
                        R"({"key":"nope","claimed":3,"actual":null,"status":"unknown"},)"
                        R"({"key":"notes","claimed":true,"actual":1,"status":"match"},)"
                        R"({"key":"trashed_notes","claimed":1,"actual":1,"status":"match"}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("samples":{"notes":[)"), std::string::npos);
    // The length counts characters: "héllo" is 5, though it takes 6 bytes in UTF-8.
    EXPECT_NE(text.find(R"({"file":"notes/1-a.md","title":"a","chars":5,"ok":true})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("assets":[{"file":"assets/a.png","ok":true,"type":"png"}])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("settings":{"ok":false})"), std::string::npos);
    // Two habit days are reported here because this check counts list items, the bare 3 included.
    // The view further down keeps only the one object.
    EXPECT_NE(text.find(R"("checks":{"zip_crc":{"ok":true,"entries":11,"bad_entries":[],"unsafe_names":[],"extracted":11},)"
                        R"("notes":{"total":2,"parsed":2,"failed":[]},"assets":{"total":1},"ebooks":{"total":1,"bad":[]},)"
                        R"("data_assets":{"vocab":{"file":"vocab.json","ok":true,"items":2},)"
                        R"("habits":{"file":"habits.json","ok":true,"items":1},)"
                        R"("habit_days":{"file":"habits_days.json","ok":true,"items":2},)"
                        R"("plugin_data":{"file":"plugin_data.json","ok":true,"items":3}},"settings":{"ok":false}},)"
                        R"("samples":{"notes":[{"file":"trash/2-b.md","title":"b","chars":4,"ok":true},)"),
              std::string::npos)
        << text;
    ASSERT_TRUE(out.view);
    EXPECT_EQ(out.view->notes.size(), 2u);
    EXPECT_EQ(out.view->categories.size(), 2u);
    EXPECT_EQ(out.view->habit_days.size(), 1u);
    EXPECT_EQ(out.view->assets_in_zip, 1u);
    EXPECT_EQ(out.view->assets_in_manifest, 1);
    // Settings that are not an object are withheld from the view.
    EXPECT_FALSE(out.view->settings_json);
}

TEST(RestoreRehearsal, WarnConditions) {
    const std::vector<ZipEntry> base{{"manifest.json", manifest_json()}, {"notes/1-a.md", note_file(1, "a")}};
    struct Case {
        std::string name;
        std::vector<ZipEntry> extra;
        std::string counts;
        std::string issue;  // expected among the issues ("" for none)
    };
    std::vector<Case> cases{
        {"unsafe name", {{"a//b", "x"}}, "{}", ""},
        {"note that does not parse", {{"notes/2-b.md", "nope"}}, "{}", "笔记文件解析失败（恢复时会跳过）：notes/2-b.md"},
        {"e-book digest", {{"ebooks/" + std::string(64, 'a') + ".epub", "x"}}, "{}",
         "电子书校验和不符（恢复会拒绝整包）：ebooks/" + std::string(64, 'a') + ".epub"},
        {"count mismatch", {}, R"({"notes": 4})", "manifest 清点不符：notes 声称 4，包内实际 1"},
        {"asset that is no image", {{"assets/x.bin", "ab"}}, "{}", "抽查附件打不开（非有效图片）：assets/x.bin"},
        {"habits not JSON", {{"habits.json", "{"}}, "{}", ""},
        {"section not a list", {{"study.json", "{}"}}, "{}", "数据资产文件损坏：study.json"},
        {"plug-in data not a list", {{"plugin_data.json", "{}"}}, "{}", "plugin_data.json 解析失败（插件数据不可恢复）"},
    };
    for (const auto& c : cases) {
        // The manifest is rebuilt for each row so that its claimed counts can differ; the note
        // from the base list is reused.
        std::vector<ZipEntry> entries{{"manifest.json", manifest_json(c.counts)}, base[1]};
        for (const auto& e : c.extra) entries.push_back(e);
        auto out = rehearse(test::zip_bytes(entries));
        EXPECT_EQ(out.report.verdict, "warn") << c.name << report_text(out.report);
        EXPECT_EQ(out.report.summary, "备份可读，但存在缺失或损坏项，恢复前请先看下面的清单") << c.name;
        // The rows without an issue text change the verdict only through the checks, so there is
        // no message to look for.
        if (!c.issue.empty())
            EXPECT_NE(std::find(out.report.issues.begin(), out.report.issues.end(), c.issue), out.report.issues.end())
                << c.name << report_text(out.report);
        // A warning still leaves a view, unlike a corrupt package.
        EXPECT_TRUE(out.view) << c.name;
    }

    auto unsafe = rehearse(test::zip_bytes({base[0], base[1], {"a//b", "x"}, {"/abs", "x"}, {"c:x", "x"},
                                            {"a/../b", "x"}, {"a\\b", "x"}, {std::string(260, 'n'), "x"},
                                            {std::string(261, 'n'), "x"}}));
    ASSERT_TRUE(unsafe.report.checks.zip_crc);
    // Unsafe are the empty path segment, the leading slash, the drive-like colon, the "..", the
    // backslash and the name of 261 characters. The name of 260 is still allowed, so three of nine
    // entries are extracted: the manifest, the note and that one.
    EXPECT_EQ(unsafe.report.checks.zip_crc->unsafe_names.size(), 6u);
    EXPECT_EQ(unsafe.report.checks.zip_crc->extracted, 3);

    auto missing_assets = rehearse(test::zip_bytes({{"manifest.json", manifest_json(R"({"assets": "4"})")}, base[1]}));
    // Missing assets are only an issue and do not change the verdict, whereas the note count
    // mismatch in the table above gives "warn".
    EXPECT_EQ(missing_assets.report.verdict, "ok");
    EXPECT_EQ(missing_assets.report.issues,
              std::vector<std::string>{"附件缺失：manifest 声称 4 个，包内只有 0 个（恢复后这部分图片会是裂图）"});

    auto empty = rehearse(test::zip_bytes({base[0]}));
    EXPECT_EQ(empty.report.verdict, "invalid");
    EXPECT_EQ(empty.report.summary, "备份包里没有可恢复的笔记或分类");
    // The package could be read, so a view exists even though there is nothing to restore.
    EXPECT_TRUE(empty.view);
}

TEST(RestoreRehearsal, BombsAreBounded) {
    std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}, {"big.bin", "0"}};
    for (int i = 0; i < 5; ++i) entries.push_back({"part" + std::to_string(i), "x"});
    entries.push_back({"notes/9-late.md", note_file(9, "late")});
    entries.push_back({"beyond.bin", "0123456789", true});
    std::string bytes = test::zip_bytes(entries);
    // One byte above 500 MiB: this entry is skipped by itself and reading goes on.
    patch_declared_size(bytes, "big.bin", 524'288'001);
    // Four parts add up to 1800 MiB and fit; the fifth would make 2250, above 2048, and ends the
    // reading there.
    for (int i = 0; i < 5; ++i) patch_declared_size(bytes, "part" + std::to_string(i), 450u << 20);
    auto out = rehearse(bytes);
    const auto& r = out.report;
    EXPECT_EQ(r.issues[0], "条目过大已跳过：big.bin");
    EXPECT_EQ(r.issues[1], "包解压后总量超出安全上限，已中止解包");
    // Past the limit nothing is read: the late note cannot be parsed.
    ASSERT_TRUE(r.checks.notes);
    EXPECT_EQ(r.checks.notes->failed, std::vector<std::string>{"notes/9-late.md"});
    EXPECT_EQ(r.checks.zip_crc->extracted, 5);  // the manifest and four parts
    EXPECT_NE(report_text(r).find(R"("samples":{"notes":[{"file":"notes/9-late.md","title":null,"chars":0,"ok":false,)"
                                  R"("error":"frontmatter 解析失败"}],"assets":[]})"),
              std::string::npos)
        << report_text(r);

    std::string beyond = test::zip_bytes({{"manifest.json", manifest_json()}, {"beyond.bin", "0123456789", true}});
    // Ten bytes with only four declared count as damage, so the verdict is "corrupt" and not just
    // a skipped entry.
    patch_declared_size(beyond, "beyond.bin", 4);
    auto damaged = rehearse(beyond);
    EXPECT_EQ(damaged.report.verdict, "corrupt");
    EXPECT_EQ(damaged.report.checks.zip_crc->bad_entries, std::vector<std::string>{"beyond.bin"});
}

TEST(RestoreRehearsal, SamplesAreDistinctAndSeeded) {
    std::vector<ZipEntry> entries{{"manifest.json", manifest_json()}};
    for (int i = 0; i < 12; ++i) entries.push_back({"notes/" + std::to_string(i) + "-n.md", note_file(i, "n")});
    std::string bytes = test::zip_bytes(entries);
    std::set<std::vector<std::string>> draws;
    // Each seed must draw five different files out of twelve and give the same report when
    // repeated.
    for (std::uint64_t seed : {1, 2, 3}) {
        auto out = rehearse(bytes, seed);
        std::vector<std::string> files;
        for (const auto& s : out.report.samples.notes) files.push_back(s.file);
        EXPECT_EQ(files.size(), 5u);
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 5u);
        draws.insert(files);
        auto again = rehearse(bytes, seed);
        EXPECT_EQ(report_text(again.report), report_text(out.report));
    }
    // At least two of the three seeds must differ in files or their order; a choice that ignored
    // the generator would leave one element in the set.
    EXPECT_GT(draws.size(), 1u);

    auto three = rehearse(test::zip_bytes({entries[0], entries[1], entries[2], entries[3]}));
    // With fewer notes than the five wanted, each is sampled once.
    EXPECT_EQ(three.report.samples.notes.size(), 3u);
}

TEST(RestoreRehearsal, ImageTypes) {
    struct Case {
        std::string head;
        std::optional<std::string> type;
    };
    std::vector<Case> cases{
        {"\xFF\xD8\xFF", "jpg"},   {kPng, "png"},     {"GIF87a", "gif"}, {"GIF89a..", "gif"},
        {"RIFF1234WEBPVP8", "webp"}, {"RIFF1234WEB", std::nullopt}, {"ab", std::nullopt}, {"", std::nullopt},
    };
    // A few leading bytes decide the type. For WebP the four size bytes after "RIFF" are ignored,
    // but the whole "WEBP" after them is required, so a head cut at "WEB" has no type. Short and
    // empty input also give none.
    for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.head), c.type) << c.head;
}

TEST(RestoreRehearsal, ReportSummaries) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("pagelark-reports-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the path is returned.
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    std::vector<fs::path> paths{
        write("b.json", "not json"),
        write("20240101-000000-abcdef.json", R"({"report_id": 5, "verdict": "ok", "size": 3})"),
        dir / "missing.json",
        write("c.json", R"({"report_id": "rid", "created_at": "t", "filename": "f", "summary": "s"})"),
        write("d.json", "[1]"),
    };
    // The function advances the caller's iterator, so it needs a variable of the const iterator
    // type; begin() on a non-const vector would give the other type.
    auto it = std::as_const(paths).begin();
    // Skips files until one yields a summary. The broken b.json is passed over and the next file
    // is used.
    auto first = next_rehearsal_report_summary(it, paths.cend());
    ASSERT_TRUE(first);
    // The stored report_id is the number 5, not text, so the file name without its extension takes
    // its place.
    EXPECT_EQ(first->report_id, "20240101-000000-abcdef");
    EXPECT_EQ(first->verdict, PyValue("ok"));
    EXPECT_EQ(first->size, PyValue(3));
    EXPECT_FALSE(first->created_at);
    auto second = next_rehearsal_report_summary(it, paths.cend());
    ASSERT_TRUE(second);
    // Starts where the last call stopped and steps over the path that does not exist. The text id
    // in the file is used as it is.
    EXPECT_EQ(second->report_id, "rid");
    EXPECT_EQ(second->filename, PyValue("f"));
    auto third = next_rehearsal_report_summary(it, paths.cend());
    ASSERT_TRUE(third);
    // Valid JSON that is not an object still counts as a report: its id comes from the file name
    // and the other fields stay empty.
    EXPECT_EQ(third->report_id, "d");
    EXPECT_FALSE(third->verdict);
    // Once the iterator reaches the end, the result is empty, which is how a caller knows to stop.
    EXPECT_FALSE(next_rehearsal_report_summary(it, paths.cend()));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pagelark::services::backup
