// Note attachments: upload, download headers, delete into the trash,
// listing modes, binding and reading one record.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "services/attachments/attachment_settings.hpp"
#include "state.hpp"
#include "support/uploads_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using User = NotesApp::User;

UploadsApp& app() { return uploads_app(); }

// Returns the raw response without checking it, for the tests that expect a refusal; uploaded()
// below is for those that need the stored record.
TestResponse upload(const User& u, std::vector<FormPart> parts) {
    return app().form("/api/attachments/files/upload", u, parts);
}

// The part is sent as application/octet-stream whatever the name, so a more exact mime_type in the
// result cannot come from the request. Leaving note_id out sends no such field, while an empty
// string sends an empty one.
boost::json::object uploaded(const User& u, std::string bytes, std::string name,
                             std::optional<std::string> note_id = std::nullopt) {
    std::vector<FormPart> parts{file_field(std::move(bytes), "application/octet-stream", std::move(name))};
    if (note_id) parts.push_back(text_field("note_id", *note_id));
    auto r = upload(u, parts);
    EXPECT_EQ(r.status, 201) << r.body;
    return boost::json::parse(r.body).as_object();
}

// Writes the collaborator row straight into the table. The tests use "view" and "edit" as
// permission, and the difference decides who may delete.
void share(std::int64_t note, const User& with, const std::string& permission) {
    test_db().run(test_db().pool().execute(
        "INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, ?, NOW())", note,
        with.id, permission));
}

// Inserts a record without putting a file on disk, which allows paths, types and dates that an
// upload would not produce. The extension is "pdf" and the size 3 whatever the path says.
std::int64_t add_row(const User& owner, const std::string& rel, std::optional<std::int64_t> note,
                     const std::string& created = "2024-01-01 00:00:00", const std::string& mime = "application/pdf",
                     const std::string& name = "文档.pdf") {
    auto r = test_db().run(test_db().pool().execute(
        "INSERT INTO note_attachments (user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256, "
        "created_at) VALUES (?, ?, ?, ?, 'pdf', ?, 3, NULL, ?)",
        owner.id, note, rel, name, mime, created));
    return static_cast<std::int64_t>(r.last_insert_id);
}

// Keeps the order of the answer, so comparing the result also checks the sorting. An error object
// instead of an array is reported as a failure with its body and gives an empty list.
std::vector<std::int64_t> listed_ids(const TestResponse& r) {
    std::vector<std::int64_t> out;
    auto parsed = boost::json::parse(r.body);
    if (!parsed.is_array()) ADD_FAILURE() << r.body;
    else
        for (const auto& v : parsed.as_array()) out.push_back(v.at("id").as_int64());
    return out;
}

TEST(NoteAttachments, UploadNamesBindingAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = test_db().insert_note({.user_id = u.id});

    // The client's directory part is dropped at the last backslash and the case of the name is
    // kept, but the extension is stored in lower case. The note id is sent with blanks and a plus
    // sign around it and must still be read as a number.
    auto a = uploaded(u, "%PDF-1", "C:\\Users\\me\\Report Final.PDF", " +" + std::to_string(note) + " ");
    EXPECT_EQ(a["original_name"], "Report Final.PDF");
    EXPECT_EQ(a["ext"], "pdf");
    EXPECT_EQ(a["mime_type"], "application/pdf");
    EXPECT_EQ(a["note_id"], note);
    EXPECT_EQ(a["size"], 6);
    std::string url(a["url"].as_string());
    // The stored name is generated: year and month folders, then a date, a time and eight hex
    // digits. Nothing of the client's name but the extension reaches the disk.
    EXPECT_TRUE(std::regex_match(url, std::regex("/uploads/users/" + std::to_string(u.id) +
                                                 "/attachments/\\d{4}/\\d{2}/att_\\d{8}_\\d{6}_[0-9a-f]{8}\\.pdf")))
        << url;
    EXPECT_EQ(url.substr(url.rfind('/') + 1), a["filename"].as_string());
    EXPECT_EQ(slurp(file_of_url(url)), "%PDF-1");
    auto sha = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT sha256 FROM note_attachments WHERE id = ?", a["id"].as_int64()));
    EXPECT_EQ(sha.size(), 64u);

    // Values that are not a positive 64-bit number leave the file unbound, and the upload still
    // succeeds with 201. That differs from a well-formed id of someone else's note, which is
    // refused with 404 below.
    for (const std::string& unbound : {"0"s, "-3"s, "abc"s, ""s, "99999999999999999999"s})
        EXPECT_TRUE(uploaded(u, "x", "a.txt", unbound)["note_id"].is_null()) << unbound;
    // An empty file name still makes the part a file; the record then gets a fixed default name.
    auto nameless = upload(u, {FormPart{"file", ""s, std::nullopt, "x"}});
    EXPECT_EQ(boost::json::parse(nameless.body).at("original_name"), "附件");
    // Two file parts: the second is stored.
    auto two = upload(u, {file_field("first", "text/plain", "1.txt"), file_field("second", "text/plain", "2.md")});
    EXPECT_EQ(boost::json::parse(two.body).at("ext"), "md");

    auto other = app().user();
    auto foreign = test_db().insert_note({.user_id = other.id});
    // An empty content_type stands for the proper multipart header with the boundary. In the first
    // row the body is valid multipart, but the header says text/plain and names no boundary, so
    // the parser cannot start.
    struct Case {
        std::vector<FormPart> parts;
        std::string content_type;
        int status;
        std::string detail;
    } cases[] = {
        {{file_field("x", "text/plain", "a.txt")}, "text/plain", 400, "Missing boundary in multipart."},
        {{text_field("note_id", "1")}, "", 400, "缺少上传文件"},
        {{file_field("", "text/plain", "a.txt")}, "", 400, "文件为空"},
        {{file_field("x", "text/plain", "a.txt"), text_field("note_id", std::to_string(foreign))}, "", 404, "笔记未找到"},
    };
    for (const auto& c : cases) {
        std::string ct = c.content_type.empty() ? "multipart/form-data; boundary=" + std::string(kFormBoundary)
                                                : c.content_type;
        auto r = app().send(TestRequest("POST", "/api/attachments/files/upload").body(multipart_body(c.parts), ct), u);
        EXPECT_EQ(r.status, c.status) << c.detail;
        EXPECT_EQ(r.body, "{\"detail\":\"" + c.detail + "\"}");
    }
    // The boundary opens a part whose headers never end and which has no closing delimiter. Only
    // the status is compared here, not the wording.
    auto garbled = app().send(TestRequest("POST", "/api/attachments/files/upload")
                                  .body("--" + std::string(kFormBoundary) + "\r\nbroken",
                                        "multipart/form-data; boundary=" + std::string(kFormBoundary)),
                              u);
    EXPECT_EQ(garbled.status, 400);
}

TEST(NoteAttachments, UploadLimitFollowsTheSetting) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // A limit of 0 is raised to 1 MB, as the message below shows. It has to be set before the
    // uploads.
    app().state->config.attachments->note_attachment_max_mb = 0;
    std::size_t before = app().count("SELECT COUNT(*) FROM note_attachments");
    // 1 MB is 1048576 bytes and the limit is inclusive: one byte more is refused, while exactly
    // that size is stored further down.
    auto over = upload(u, {file_field(std::string(1'048'577, 'z'), "text/plain", "big.txt")});
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, R"({"detail":"附件不能超过 1MB"})");
    // The refused upload must leave no record behind, so the count is the same as before it.
    EXPECT_EQ(static_cast<std::size_t>(app().count("SELECT COUNT(*) FROM note_attachments")), before);
    EXPECT_EQ(upload(u, {file_field(std::string(1'048'576, 'z'), "text/plain", "big.txt")}).status, 201);
    // Nothing of the refused file is left in the staging folder.
    for (const auto& e : fs::directory_iterator(app().uploads() / ".incoming")) ADD_FAILURE() << e.path();
}

TEST(NoteAttachments, DownloadHeadersAndAccess) {
    PAGELARK_REQUIRE_TEST_DB();
    auto owner = app().user();
    auto viewer = app().user();
    auto stranger = app().user();
    auto note = test_db().insert_note({.user_id = owner.id});
    share(note, viewer, "view");
    auto a = uploaded(owner, "%PDF body", "报告 2.pdf", std::to_string(note));
    std::string id = std::to_string(a["id"].as_int64());

    auto r = app().send("GET", "/api/attachments/files/" + id + "/content", viewer);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "%PDF body");
    EXPECT_EQ(r.header("content-type"), "application/pdf");
    EXPECT_EQ(r.header("content-length"), "9");
    // This route shows the file inline and sends only the encoded name, unlike the /uploads route,
    // which sends the same name as an attachment with an ASCII fallback.
    EXPECT_EQ(r.header("content-disposition"), "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%202%2Epdf");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; sandbox");

    auto unbound = uploaded(owner, "x", "a.txt");
    // An unbound file of another user, a file on a note that is not shared with the caller, and an
    // id that does not exist all give the same body, so the answer does not tell which ids are in
    // use.
    std::string missing = R"({"detail":"附件不存在"})";
    EXPECT_EQ(app().send("GET", "/api/attachments/files/" + std::to_string(unbound["id"].as_int64()) + "/content",
                         stranger).body, missing);
    EXPECT_EQ(app().send("GET", "/api/attachments/files/" + id + "/content", stranger).body, missing);
    EXPECT_EQ(app().send("GET", "/api/attachments/files/999999999/content", owner).body, missing);
    // The lock is set directly in the table. The viewer's collaborator row is still there, yet the
    // file can no longer be read through it.
    test_db().run(test_db().pool().execute("UPDATE notes SET is_locked = 1 WHERE id = ?", note));
    EXPECT_EQ(app().send("GET", "/api/attachments/files/" + id + "/content", viewer).status, 404);

    // Stored rows a restore could bring: unsafe paths are never opened; script types are never inline.
    std::string dir = "users/" + std::to_string(owner.id) + "/attachments/";
    fs::create_directories(app().uploads() / dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first request.
    std::ofstream(app().uploads() / dir / "x.svg") << "<svg onload=alert(1)>";
    // The stored type decides the disposition, not the extension: x.svg recorded as SVG is forced
    // to download, and with an empty type it goes out inline as application/octet-stream. A type
    // with a line break would add a header of its own and ends in 500. The path with ".." is
    // refused although x.svg exists, and the last row has no file behind it.
    struct Case {
        std::string rel;
        std::string mime;
        int status;
        std::string type;
        std::string disposition;
    } cases[] = {
        {dir + "x.svg", "image/svg+xml", 200, "image/svg+xml", "attachment; filename*=UTF-8''a"},
        {dir + "x.svg", "", 200, "application/octet-stream", "inline; filename*=UTF-8''a"},
        {dir + "x.svg", "text/plain\r\nx: y", 500, "", ""},
        {dir + "../" + dir + "x.svg", "text/plain", 404, "", ""},
        {dir + "gone.pdf", "application/pdf", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto row = add_row(owner, c.rel, std::nullopt, "2024-01-01 00:00:00", c.mime, "a");
        auto res = app().send("GET", "/api/attachments/files/" + std::to_string(row) + "/content", owner);
        EXPECT_EQ(res.status, c.status) << c.rel << " " << c.mime;
        // Refused rows carry no expected type or disposition, so the header checks are skipped for
        // them.
        if (c.status != 200) continue;
        EXPECT_EQ(res.header("content-type"), c.type);
        EXPECT_EQ(res.header("content-disposition"), c.disposition);
    }
}

TEST(NoteAttachments, DeleteMovesToTheOwnersTrash) {
    PAGELARK_REQUIRE_TEST_DB();
    auto owner = app().user();
    auto editor = app().user();
    auto viewer = app().user();
    auto note = test_db().insert_note({.user_id = owner.id});
    share(note, editor, "edit");
    share(note, viewer, "view");
    // A retention of 0 is raised to one day; the answer reports 1 and the stored purge time lies
    // 86400 seconds after the deletion.
    app().state->config.attachments->attachment_trash_retention_days = 0;

    auto a = uploaded(owner, "one", "a.pdf", std::to_string(note));
    std::string id = std::to_string(a["id"].as_int64());
    // "/uploads/" is nine characters long, so this leaves the path as the database stores it.
    std::string rel = std::string(a["url"].as_string()).substr(9);
    std::string name(a["filename"].as_string());
    // View permission is not enough to delete, and the refusal reads as if the file did not exist.
    EXPECT_EQ(app().send("DELETE", "/api/attachments/files/" + id, viewer).body, R"({"detail":"附件不存在"})");

    // The owner's trash already holds that name twice: the counter goes after the extension.
    fs::path trash = app().data() / "attachment_trash" / std::to_string(owner.id);
    fs::create_directories(trash);
    // The plain name and the name with "_1" are both taken, so the deleted file has to become
    // "<name>_2". Moving it without this search would overwrite an older deleted file.
    std::ofstream(trash / name) << "old";
    std::ofstream(trash / (name + "_1")) << "old";

    auto r = app().send("DELETE", "/api/attachments/files/" + id, editor);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    std::int64_t trash_id = v.at("trash_id").as_int64();
    // The exact body is compared, so the keys must stay in alphabetical order.
    EXPECT_EQ(r.body, "{\"rel_path\":\"" + rel + "\",\"retention_days\":1,\"trash_id\":" + std::to_string(trash_id) +
                          ",\"trashed\":true}");
    EXPECT_EQ(slurp(trash / (name + "_2")), "one");
    EXPECT_FALSE(fs::exists(app().uploads() / rel));
    auto row = test_db().run(test_db().pool().fetch_one<db::Row>(
        "SELECT user_id, kind, rel_path, trash_path, original_name, mime_type, size, meta, "
        "TIMESTAMPDIFF(SECOND, deleted_at, purge_after) AS kept FROM attachment_trash WHERE id = ?",
        trash_id));
    // The editor made the request, but the trash entry and its folder belong to the note's owner.
    EXPECT_EQ(row.get<std::int64_t>("user_id"), owner.id);
    EXPECT_EQ(row.get<std::string>("kind"), "file");
    EXPECT_EQ(row.get<std::string>("rel_path"), rel);
    EXPECT_EQ(row.get<std::string>("trash_path"), std::to_string(owner.id) + "/" + name + "_2");
    EXPECT_EQ(row.get<std::string>("mime_type"), "application/pdf");
    EXPECT_EQ(row.get<std::int64_t>("size"), 3);
    EXPECT_EQ(row.get<std::string>("meta"),
              "{\"ext\":\"pdf\",\"mime_type\":\"application/pdf\",\"note_id\":" + std::to_string(note) +
                  ",\"original_name\":\"a.pdf\",\"sha256\":null}");
    EXPECT_EQ(row.get<std::int64_t>("kept"), 86'400);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_attachments WHERE id = " + id), 0);

    // The library restores what the delete wrote.
    auto restored = app().send("POST", "/api/attachments/trash/" + std::to_string(trash_id) + "/restore", owner);
    EXPECT_EQ(restored.status, 200) << restored.body;
    // The file returns under its original path without the "_2" suffix, since the row keeps
    // rel_path apart from trash_path.
    EXPECT_EQ(slurp(app().uploads() / rel), "one");

    // A file already gone: only the row goes.
    auto gone = uploaded(owner, "two", "b.txt");
    // Takes the file away behind the app's back. The delete still succeeds and removes the record,
    // but answers "trashed":false with neither a trash id nor a retention time.
    fs::remove(file_of_url(std::string(gone["url"].as_string())));
    auto gr = app().send("DELETE", "/api/attachments/files/" + std::to_string(gone["id"].as_int64()), owner);
    EXPECT_EQ(gr.body, "{\"rel_path\":\"" + std::string(gone["url"].as_string()).substr(9) + "\",\"trashed\":false}");
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_attachments WHERE id = " + std::to_string(gone["id"].as_int64())),
              0);
}

TEST(NoteAttachments, ListingModesAndBinding) {
    PAGELARK_REQUIRE_TEST_DB();
    auto owner = app().user();
    auto viewer = app().user();
    auto u = std::to_string(owner.id);
    // The text decides the listing mode: without attachment links the rows bound to the note are
    // listed, whoever owns them.
    auto note = test_db().insert_note({.user_id = owner.id, .content = std::string("no links here")});
    share(note, viewer, "view");
    std::string p1 = "users/" + u + "/attachments/a.pdf", p2 = "users/" + u + "/attachments/b.pdf";
    // Inserted out of date order on purpose for the sort: the oldest comes first, and the two rows
    // with equal dates follow in the order of their ids, so later precedes same_time.
    auto later = add_row(owner, p1, note, "2024-02-01 00:00:00");
    auto first = add_row(owner, p2, note, "2024-01-01 00:00:00");
    auto same_time = add_row(viewer, "users/" + std::to_string(viewer.id) + "/attachments/c.pdf", note,
                             "2024-02-01 00:00:00");
    std::string list = "/api/attachments/files?note_id=" + std::to_string(note);
    EXPECT_EQ(listed_ids(app().send("GET", list, owner)), (std::vector<std::int64_t>{first, later, same_time}));

    // Linked mode: the caller's rows named by the text, bound anywhere or not at all, once each.
    auto other_note = test_db().insert_note({.user_id = owner.id});
    std::string p3 = "users/" + u + "/attachments/d.pdf";
    auto elsewhere = add_row(owner, p3, other_note);
    auto unbound = add_row(owner, "users/" + u + "/attachments/e.pdf", std::nullopt);
    add_row(owner, p3, other_note, "2025-01-01 00:00:00");  // same path again: only the earlier one
    // The text names d.pdf twice, and e.pdf is followed by a full stop that must not become part
    // of the path. Once these links are there, the three bound rows drop out of the list.
    test_db().run(test_db().pool().execute(
        "UPDATE notes SET content = ? WHERE id = ?",
        "[d](/uploads/" + p3 + ") /uploads/users/" + u + "/attachments/e.pdf. again /uploads/" + p3, note));
    EXPECT_EQ(listed_ids(app().send("GET", list, owner)), (std::vector<std::int64_t>{elsewhere, unbound}));
    // The viewer may open the note, but linked mode lists the caller's own rows and both links
    // name files of the owner. An empty list is therefore the right answer, while the stranger
    // below is refused the note itself.
    EXPECT_EQ(app().send("GET", list, viewer).body, "[]");
    auto stranger = app().user();
    EXPECT_EQ(app().send("GET", list, stranger).body, R"({"detail":"笔记未找到"})");
    EXPECT_EQ(app().send("GET", "/api/attachments/files", owner).status, 400);

    // Binding: given paths are checked, sorted and only the caller's unbound rows change.
    auto mine = add_row(owner, "users/" + u + "/attachments/f.pdf", std::nullopt);
    auto theirs = add_row(viewer, "users/" + std::to_string(viewer.id) + "/attachments/g.pdf", std::nullopt);
    // Of the five paths only f.pdf is bound. The e.pdf entry starts with "/uploads/" and is not
    // taken in that form, g.pdf belongs to the viewer, the next contains "..", and d.pdf is
    // already bound to another note, which must not lose it.
    std::string body = "{\"note_id\":" + std::to_string(note) + ",\"paths\":[\"users/" + u +
                       "/attachments/f.pdf\",\"/uploads/users/" + u + "/attachments/e.pdf\",\"users/" +
                       std::to_string(viewer.id) + "/attachments/g.pdf\",\"users/" + u + "/attachments/../x\"," +
                       "\"users/" + u + "/attachments/d.pdf\"]}";
    auto b = app().send("POST", "/api/attachments/files/bind", owner, body);
    EXPECT_EQ(b.body, "{\"bound\":1,\"note_id\":" + std::to_string(note) + "}");
    // Reads the binding from the table, so the checks do not rely on the count in the answer. An
    // unbound row gives nullopt.
    auto note_of = [](std::int64_t id) {
        return test_db().run(test_db().pool().fetch_one<std::optional<std::int64_t>>(
            "SELECT note_id FROM note_attachments WHERE id = ?", id));
    };
    EXPECT_EQ(note_of(mine), note);
    EXPECT_EQ(note_of(theirs), std::nullopt);
    EXPECT_EQ(note_of(elsewhere), other_note);
    // An empty list and null differ: the empty list binds nothing, while null falls back to the
    // links in the note's text. There e.pdf is the one still unbound, so the count is 1, and d.pdf
    // stays where it is.
    EXPECT_EQ(app().send("POST", "/api/attachments/files/bind", owner,
                         "{\"note_id\":" + std::to_string(note) + ",\"paths\":[]}").body,
              "{\"bound\":0,\"note_id\":" + std::to_string(note) + "}");
    // Without paths the note's own links are bound.
    auto nb = app().send("POST", "/api/attachments/files/bind", owner,
                         "{\"note_id\":" + std::to_string(note) + ",\"paths\":null}");
    EXPECT_EQ(nb.body, "{\"bound\":1,\"note_id\":" + std::to_string(note) + "}");
    EXPECT_EQ(note_of(unbound), note);
    // View permission lets this user list the note's files but not bind to it; the answer is the
    // same as for an unknown note.
    EXPECT_EQ(app().send("POST", "/api/attachments/files/bind", viewer,
                         "{\"note_id\":" + std::to_string(note) + "}").body,
              R"({"detail":"笔记未找到"})");
    // Here a missing note_id is a body that fails validation and gives 422, while the listing
    // without its query parameter gives 400.
    EXPECT_EQ(app().send("POST", "/api/attachments/files/bind", owner, "{\"paths\":[]}").status, 422);

    // One record: the owner, or who may view its note.
    auto got = app().send("GET", "/api/attachments/files/" + std::to_string(first), viewer);
    // The record is read from the database alone, as no file exists for this row. "filename" is
    // the last part of the stored path, "original_name" the recorded one, and the date is written
    // with a "T".
    EXPECT_EQ(got.body, "{\"created_at\":\"2024-01-01T00:00:00\",\"ext\":\"pdf\",\"filename\":\"b.pdf\",\"id\":" +
                            std::to_string(first) + ",\"mime_type\":\"application/pdf\",\"note_id\":" +
                            std::to_string(note) + ",\"original_name\":\"文档.pdf\",\"size\":3,\"url\":\"/uploads/" + p2 +
                            "\"}");
    EXPECT_EQ(app().send("GET", "/api/attachments/files/" + std::to_string(mine), stranger).status, 404);
    // The stranger owns this row and it has no note, so ownership alone is enough to read it.
    auto own_unbound = add_row(stranger, "users/" + std::to_string(stranger.id) + "/attachments/z.pdf", std::nullopt);
    EXPECT_EQ(app().send("GET", "/api/attachments/files/" + std::to_string(own_unbound), stranger).status, 200);
}

}  // namespace
}  // namespace pagelark::test
