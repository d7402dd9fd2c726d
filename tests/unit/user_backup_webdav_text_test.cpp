// The WebDAV client's text rules: URL joining, the multistatus scanner,
// entities, listing entries and RFC 2822 dates.
#include <gtest/gtest.h>

#include "services/fetch/guard.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/webdav_text.hpp"

namespace pagelark::services::user_backup {
namespace {

// A base address gains its trailing slash here, so a path can be appended directly; an empty base
// becomes "/".
TEST(WebdavText, UrlJoining) {
    EXPECT_EQ(webdav_base_url("https://h/dav"), "https://h/dav/");
    EXPECT_EQ(webdav_base_url(""), "/");
    struct Case {
        std::string path, want;
    };
    // Empty and "." segments are dropped: "a//b/./c/" gives "a/b/c" with no trailing slash, while
    // ".." stays as written. Other text is percent-encoded from its UTF-8 bytes, so "?" and "#"
    // cannot start a query or fragment.
    std::vector<Case> cases{
        {"", "https://h/dav/"},
        {"a//b/./c/", "https://h/dav/a/b/c"},
        {"My Backups", "https://h/dav/My%20Backups"},
        {"备份", "https://h/dav/%E5%A4%87%E4%BB%BD"},
        {"../x~_-.", "https://h/dav/../x~_-."},
        {"a+b?c#d", "https://h/dav/a%2Bb%3Fc%23d"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_webdav_url("https://h/dav/", c.path), c.want) << c.path;
}

TEST(WebdavText, Entities) {
    struct Case {
        std::string in, out;
    };
    // A reference that cannot be decoded stays as written: an HTML name, an ampersand without a
    // semicolon, an empty number or the surrogate D800. A plus sign before the digits is accepted,
    // so &#+66; gives "B".
    std::vector<Case> cases{
        {"a&amp;b", "a&b"},       {"&#x41;&#65;&#X42;", "AAB"}, {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&nbsp;x", "&nbsp;x"},   {"& no semicolon", "& no semicolon"}, {"&#xD800;", "&#xD800;"},
        {"&#+66;", "B"},          {"&#;", "&#;"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_xml_entities(c.in), c.out) << c.in;
}

TEST(WebdavText, Multistatus) {
    // Prefixes D:, d:, lp1: and none are mixed, so elements must match by local name. The
    // commented-out tag and the ">" inside a quoted attribute would mislead a plain search for
    // brackets, and the last response has no end tag.
    const std::string answer = R"(<?xml version="1.0"?>
<!-- <D:response> in a comment -->
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/dav/Pagelark-Backup/</D:href>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
 <d:response attr='a>b'><d:href> /dav/Pagelark-Backup/a%20b.zip </d:href>
  <d:propstat><d:prop><lp1:getcontentlength>42</lp1:getcontentlength>
   <lp1:getlastmodified>Mon, 01 Jan 2024 08:00:00 GMT</lp1:getlastmodified></d:prop></d:propstat></d:response>
 <response><href>/dav/Pagelark-Backup/sub/</href>
  <propstat><prop><resourcetype><collection/></resourcetype></prop></propstat>
  <propstat><prop><getcontentlength>9</getcontentlength></prop></propstat></response>
 <response><href>/dav/Pagelark-Backup/bad%zz&amp;.zip</href><propstat><prop>
  <getcontentlength>-5</getcontentlength><getlastmodified>2024-01-01</getlastmodified></prop></propstat></response>
 <response><href>/dav/Pagelark-Backup/x</href><propstat><prop><getcontentlength>abc</getcontentlength>
  </prop></propstat></response>
 <response><href>/dav/open</href>
</D:multistatus>)";
    // The hrefs carry a /dav prefix that this directory argument lacks; the directory's own
    // response must still be recognised and left out, so entry 0 is the first file.
    auto listed = webdav_entries_from_multistatus(answer, "/Pagelark-Backup/");
    ASSERT_TRUE(std::holds_alternative<std::vector<backup::WebdavEntry>>(listed)) << std::get<std::string>(listed);
    const auto& entries = std::get<std::vector<backup::WebdavEntry>>(listed);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "a b.zip");
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_EQ(entries[0].size, 42);
    EXPECT_EQ(entries[0].mtime, "2024-01-01T08:00:00+00:00");
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].is_dir);
    EXPECT_EQ(entries[1].size, 0);  // only the first propstat counts
    // "%zz" is no hex pair and stays, while &amp; in the same href is decoded. A negative length
    // passes through, and an ISO date leaves mtime unset.
    EXPECT_EQ(entries[2].name, "bad%zz&.zip");
    EXPECT_EQ(entries[2].size, -5);
    EXPECT_FALSE(entries[2].mtime);
    EXPECT_EQ(entries[3].size, 0);

    // Text without any element is an error, not an empty directory.
    for (std::string empty : {"", "no markup at all"}) {
        auto r = webdav_entries_from_multistatus(empty, "d");
        EXPECT_EQ(std::get<std::string>(r), "目录响应解析失败：no elements found");
    }
}

TEST(WebdavText, Dates) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The weekday and the seconds may be missing. An offset of -0000 gives a time with no offset
    // at all, unlike GMT, which gives +00:00. A day the month lacks, such as 30 Feb, is refused.
    std::vector<Case> cases{
        {"Mon, 01 Jan 2024 08:00:00 GMT", "2024-01-01T08:00:00+00:00"},
        {"Mon, 01 Jan 2024 08:00:00 +0800", "2024-01-01T08:00:00+08:00"},
        {" Mon, 01 Jan 2024 08:00:00 -0000 ", "2024-01-01T08:00:00"},
        {"1 Feb 2024 23:59 -0530", "2024-02-01T23:59:00-05:30"},
        {"Tue, 30 Feb 2024 08:00:00 GMT", std::nullopt},
        {"2024-01-01T08:00:00Z", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http_date_to_iso(c.in), c.out) << c.in;
}

TEST(WebdavText, LaxBooleans) {
    struct Case {
        PyValue v;
        std::optional<bool> want;
    };
    std::vector<Case> cases{{PyValue(true), true},   {PyValue(0), false},    {PyValue(1.0), true},
                            {PyValue(" Yes "), true}, {PyValue("OFF"), false}, {PyValue("2"), std::nullopt},
                            {PyValue(""), std::nullopt}, {PyValue(2), std::nullopt}, {PyValue::array(), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(read_lax_bool(c.v, UserBackupBody::kRules), c.want) << py_json_dumps(c.v);
}

TEST(WebdavText, InternalAllowance) {
    // Commas and blanks both separate entries. "bad/99" is no valid network, so it is kept as a
    // host name.
    auto allow = fetch::InternalAllowance::parse("NAS.lan, 192.168.1.0/24 10.0.0.5 fd00::/8 bad/99");
    struct Case {
        std::string host, address;
        bool permitted;
    };
    std::vector<Case> cases{
        {"nas.lan", "10.9.9.9", true},      {"x", "192.168.1.200", true}, {"x", "192.168.2.1", false},
        {"x", "10.0.0.5", true},            {"x", "10.0.0.6", false},     {"x", "fd12::1", true},
        {"x", "fe80::1", false},            {"bad/99", "127.0.0.1", true}, {"other.lan", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allow.permits(c.host, *fetch::parse_ip_address(c.address)), c.permitted) << c.host << " " << c.address;
    EXPECT_TRUE(fetch::InternalAllowance::parse(" , ").empty());
}

}  // namespace
}  // namespace pagelark::services::user_backup
