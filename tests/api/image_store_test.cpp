/*
 * Runs the image upload store against a test database and a real uploads folder, checking the
 * answer, the recorded row and the file on disk together. A builder makes an in-memory upload that
 * a test then adjusts, one helper runs the store to its end, and another turns a thrown
 * application error into a comparable string. Cases cover refusals, normalised fields, reuse of an
 * earlier image, stored paths that must not be joined, and uploads handed over as a temporary
 * file. The database cases use separate user names because they share tables and folders; the last
 * case exercises file placement alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <tuple>

#include "error.hpp"
#include "services/accounts/crypto.hpp"
#include "services/uploads/image_store.hpp"
#include "support/attachments_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
using services::ImageToStore;
using services::UploadedImageOut;
using namespace std::string_literals;

// Only the eight signature bytes are real PNG data. Storing this successfully shows that the
// content check looks at leading bytes and does not decode the picture.
const std::string kPng = "\x89PNG\r\n\x1A\n"s + "rest of a png";
const std::string kGif = "GIF89a-body";

AttachmentsApp& app() { return attachments_app(); }

UploadedImageOut store(ImageToStore in) {
    return test_db().run(services::store_uploaded_image(app().process(), std::move(in)));
}

// Width and height stay unset and the name is pic.png whatever the type. Temporary-file tests pass
// empty bytes here and set the file afterwards.
ImageToStore image(std::int64_t user, std::string mime, std::string bytes, std::string purpose = "note") {
    ImageToStore in;
    in.caller = CallerId{user};
    in.mime_type = std::move(mime);
    in.original_name = "pic.png";
    in.purpose = std::move(purpose);
    in.bytes.data = std::move(bytes);
    return in;
}

// Gives status and text as one string, such as "400 文件为空". An unexpected success becomes "stored"
// and so fails the comparison; exceptions of other types pass through to the test.
std::string refusal(ImageToStore in) {
    try {
        store(std::move(in));
    } catch (const AppError& e) {
        return std::to_string(e.status()) + " " + e.text();
    }
    return "stored";
}

std::int64_t rows_of(std::int64_t user) {
    return test_db().run(
        test_db().pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM uploaded_images WHERE user_id = ?", user));
}

// Cuts the nine characters of "/uploads/", so "/uploads/users/5/a.png" becomes "users/5/a.png".
// The leading slash has to go, since joining an absolute path would discard the uploads root.
fs::path file_of(const UploadedImageOut& out) { return app().uploads() / out.url.substr(std::string("/uploads/").size()); }

TEST(ImageStore, RefusalsInOrderTouchNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("img_refuse");
    // One byte over the limit but with a valid PNG signature, so the size is the only thing wrong.
    // Similarly, the first case is both a wrong type and empty, and its answer shows that the type
    // is checked first.
    std::string big(services::kImageMaxBytes + 1, 'x');
    big.replace(0, 8, kPng.substr(0, 8));
    struct Case {
        ImageToStore in;
        std::string answer;
    } cases[] = {
        {image(u.id, "text/plain", ""), "400 仅支持 jpg / png / webp / gif 图片"},
        {image(u.id, "image/jpg", "\xFF\xD8\xFF"), "400 仅支持 jpg / png / webp / gif 图片"},
        {image(u.id, "image/gif", ""), "400 文件为空"},
        {image(u.id, "image/png", big), "400 图片不能超过 10MB"},
        {image(u.id, "image/png", "\xFF\xD8\xFF jpeg"), "400 文件内容不是有效的图片，已拒绝"},
        {image(u.id, "image/gif", "GIF88a"), "400 文件内容不是有效的图片，已拒绝"},
        {image(u.id, "image/png", kPng, "photo"), "400 图片用途不合法"},
    };
    for (auto& c : cases) EXPECT_EQ(refusal(std::move(c.in)), c.answer) << c.answer;
    EXPECT_EQ(rows_of(u.id), 0);
    // Not even the user's folder may appear, so directories must be created only after the checks
    // pass.
    EXPECT_FALSE(fs::exists(app().uploads() / "users" / std::to_string(u.id)));
}

TEST(ImageStore, StoresNamesAndRecords) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("img_store");
    // Exactly 10 MiB is allowed; the declared type is recorded as sent.
    std::string bytes(services::kImageMaxBytes, 'j');
    // Overwrites three bytes in place, so the length stays exactly at the limit while the content
    // starts like a JPEG.
    bytes.replace(0, 3, "\xFF\xD8\xFF");
    // Padding and capitals are deliberate: type and purpose are matched after trimming and
    // lowercasing. The purpose is kept as "cover" and selects the folder "covers", while the
    // extension .jpg follows the type and not the original name.
    auto in = image(u.id, " IMAGE/JPEG ", bytes, " Cover ");
    in.original_name = std::string(300, 'n');
    in.width = 640;
    in.height = 480;
    auto out = store(std::move(in));
    EXPECT_FALSE(out.duplicate);
    EXPECT_TRUE(std::regex_match(out.filename, std::regex(R"(img_[0-9]+_[0-9a-f]{6}\.jpg)"))) << out.filename;
    EXPECT_EQ(out.url, "/uploads/users/" + std::to_string(u.id) + "/covers/" + out.filename);
    EXPECT_EQ(std::tie(out.size, out.width, out.height, out.purpose),
              std::make_tuple(std::int32_t(services::kImageMaxBytes), 640, 480, std::string("cover")));
    EXPECT_EQ(out.original_name, std::string(255, 'n'));
    EXPECT_EQ(read_file(file_of(out)), bytes);

    using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int32_t>;
    auto row = test_db().run(test_db().pool().fetch_one<Row>(
        "SELECT filename, path, purpose, mime_type, content_hash, size FROM uploaded_images WHERE id = ?", out.id));
    EXPECT_EQ(row, Row(out.filename, out.url.substr(9), "cover", " IMAGE/JPEG ", services::sha256_hex(bytes),
                       std::int32_t(services::kImageMaxBytes)));
    // Nothing else (no temporary file) is left in the folder.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file_of(out).parent_path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST(ImageStore, DuplicatesByUserPurposeAndLiveFile) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("img_dup");
    auto other = app().user("img_dup_other");
    auto first_in = image(u.id, "image/gif", kGif);
    first_in.width = 7;
    auto first = store(std::move(first_in));

    // Differs from the first upload in name and has no width. The answer must still carry the
    // first name and width 7, which shows that a duplicate is answered from the earlier record.
    auto again_in = image(u.id, "image/gif", kGif);
    again_in.original_name = "other.gif";
    auto again = store(std::move(again_in));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(std::tie(again.id, again.url, again.filename, again.original_name, again.width),
              std::tie(first.id, first.url, first.filename, first.original_name, first.width));
    EXPECT_EQ(rows_of(u.id), 1);

    // The same bytes under another purpose or another user are new images. Only the first of these
    // adds a row for this user, taking the count from 1 to 2.
    EXPECT_FALSE(store(image(u.id, "image/gif", kGif, "cover")).duplicate);
    EXPECT_FALSE(store(image(other.id, "image/gif", kGif)).duplicate);
    EXPECT_EQ(rows_of(u.id), 2);

    // A row whose file is gone is not reused; the old row stays.
    fs::remove(file_of(first));
    auto fresh = store(image(u.id, "image/gif", kGif));
    EXPECT_FALSE(fresh.duplicate);
    EXPECT_NE(fresh.id, first.id);
    EXPECT_EQ(rows_of(u.id), 3);
}

TEST(ImageStore, UnsafeStoredPathCountsAsNoFile) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("img_unsafe");
    // The file holds the same bytes as the upload and the inserted rows carry its hash, so the
    // stored path alone decides whether a row is reused. With a null path, the filename is used
    // instead.
    app().write(app().uploads() / "plain.png", kPng);
    auto hash = services::sha256_hex(kPng);
    struct Case {
        std::optional<std::string> path;
        std::string filename;
        bool duplicate;
    } cases[] = {
        // Each names an existing file once joined under the root, but only
        // a plain relative path may be joined.
        {"../uploads/plain.png", "x.png", false},
        {"/etc/passwd", "x.png", false},
        {std::nullopt, "../uploads/plain.png", false},
        {"users/./../plain.png", "x.png", false},
        {"plain.png", "x.png", true},
        {std::nullopt, "plain.png", true},
    };
    for (const auto& c : cases) {
        // Clears the row left by the previous round; otherwise a freshly stored image with the
        // same hash could answer as the duplicate.
        test_db().run(test_db().pool().execute("DELETE FROM uploaded_images WHERE user_id = ?", u.id));
        test_db().run(test_db().pool().execute(
            "INSERT INTO uploaded_images (user_id, filename, path, purpose, content_hash, created_at) VALUES "
            "(?, ?, ?, 'note', ?, NOW())",
            u.id, c.filename, c.path, hash));
        auto out = store(image(u.id, "image/png", kPng));
        EXPECT_EQ(out.duplicate, c.duplicate) << c.path.value_or(c.filename);
        if (!c.duplicate) EXPECT_EQ(read_file(file_of(out)), kPng);
    }
}

TEST(ImageStore, TemporaryFileIsMovedOnlyWhenNew) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("img_temp");
    auto temp = app().write(app().data() / "incoming" / "part-1", kPng);
    // The in-memory bytes are empty, so the size and content checked below can only come from the
    // temporary file.
    ImageToStore in = image(u.id, "image/png", "");
    in.bytes.temp_file = temp;
    auto out = store(std::move(in));
    EXPECT_FALSE(out.duplicate);
    EXPECT_EQ(out.size, static_cast<std::int32_t>(kPng.size()));
    EXPECT_EQ(read_file(file_of(out)), kPng);
    EXPECT_FALSE(fs::exists(temp));

    // The same bytes again: the earlier image answers and the file stays the caller's.
    app().write(temp, kPng);
    ImageToStore again = image(u.id, "image/png", "");
    again.bytes.temp_file = temp;
    EXPECT_TRUE(store(std::move(again)).duplicate);
    EXPECT_TRUE(fs::exists(temp));

    app().write(temp, "not an image at all");
    ImageToStore bad = image(u.id, "image/png", "");
    bad.bytes.temp_file = temp;
    EXPECT_EQ(refusal(std::move(bad)), "400 文件内容不是有效的图片，已拒绝");
}

TEST(ImageStore, TakenNamesAreNeverReplaced) {
    auto dir = app().data() / "clash";
    app().write(dir / "a.png", "first");
    for (bool from_temp : {false, true}) {
        services::ImageBytes bytes;
        if (from_temp) bytes.temp_file = app().write(app().data() / "clash-src", "second");
        else bytes.data = "second";
        std::vector<std::string> names{"a.png", from_temp ? "c.png" : "b.png"};
        std::size_t next = 0;
        // The callback is asked again when a name is taken. Here a.png is refused and the second
        // name is used; a third request would make at() throw and fail the test.
        auto name = services::place_new_file(dir, bytes, [&] { return names.at(next++); });
        EXPECT_EQ(name, names[1]);
        EXPECT_EQ(read_file(dir / name), "second");
    }
    EXPECT_EQ(read_file(dir / "a.png"), "first");
    // Every name taken: a failure, and no temporary copy is left behind.
    services::ImageBytes bytes;
    bytes.data = "third";
    // The callback offers the same taken name for ever, so the search must give up by itself.
    EXPECT_THROW(services::place_new_file(dir, bytes, [] { return std::string("a.png"); }), std::system_error);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    // The three are a.png, b.png and c.png. A leftover temporary copy would be a fourth; the
    // source file of the second round lies outside this folder.
    EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace pagelark::test
