/*
 * Checks how an uploaded image is recognised and described: by its leading bytes, by its declared
 * type, by its purpose and by the record sent back. The first two tests run tables of input and
 * expected result, where nullopt means the input is not accepted. The last one fills a database
 * row in two stages and compares the exact JSON text, so member order and spacing count as well as
 * values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/record_writer.hpp"
#include "services/uploads/image_store.hpp"

namespace pagelark::services {
namespace {

using namespace std::string_literals;

TEST(ImageTypes, SniffByLeadingBytes) {
    // A signature has to be complete: the PNG row that lacks its final newline byte is unknown.
    // The four bytes after RIFF are arbitrary here, but WEBP must follow them, which tells the
    // format from WAVE.
    struct Case {
        std::string bytes;
        std::optional<std::string_view> ext;
    } cases[] = {
        {"\xFF\xD8\xFF"s, "jpg"},
        {"\xFF\xD8"s, std::nullopt},
        {"\x89PNG\r\n\x1A\n"s, "png"},
        {"\x89PNG\r\n\x1A"s, std::nullopt},
        {"GIF87a", "gif"},
        {"GIF89a", "gif"},
        {"GIF88a", std::nullopt},
        {"GIF8", std::nullopt},
        {"RIFF\x01\x02\x03\x04WEBP"s, "webp"},
        {"RIFF\x01\x02\x03\x04WEB"s, std::nullopt},
        {"RIFF\x01\x02\x03\x04WAVE"s, std::nullopt},
        {"<html><body>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_ext(c.bytes), c.ext) << c.bytes;
}

TEST(ImageTypes, DeclaredTypesAndPurposes) {
    struct Mime {
        std::string_view declared;
        std::optional<std::string_view> ext;
    } mimes[] = {{" IMAGE/JPEG ", "jpg"}, {"image/png", "png"}, {"image/webp", "webp"}, {"image/gif", "gif"},
                 {"image/jpg", std::nullopt}, {"image/png; charset=x", std::nullopt}, {"", std::nullopt}};
    // Spaces around the type and its letter case are ignored, but a parameter after it, as in
    // image/png; charset=x, makes it unknown.
    for (const auto& m : mimes) EXPECT_EQ(image_ext_for_mime(m.declared), m.ext) << m.declared;
    for (std::string_view ext : {"jpg", "png", "webp", "gif"})
        EXPECT_EQ(image_ext_for_mime(image_mime_for_ext(ext)), ext);

    struct Purpose {
        std::string_view given;
        std::optional<std::string_view> name, dir;
    } purposes[] = {{" Cover ", "cover", "covers"}, {"", "note", "notes"},     {"note", "note", "notes"},
                    {"Avatar", "avatar", "avatars"}, {"skin", "skin", "skins"}, {"feedback", "feedback", "feedback"},
                    {"photos", std::nullopt, std::nullopt}};
    for (const auto& p : purposes) {
        auto got = image_purpose_dir(p.given);
        // ASSERT stops the test on a mismatch, so below, a present result guarantees that p.name
        // holds a value to dereference.
        ASSERT_EQ(got.has_value(), p.name.has_value()) << p.given;
        if (got) {
            EXPECT_EQ(got->name, *p.name);
            EXPECT_EQ(got->dir, *p.dir);
        }
    }
}

TEST(ImageTypes, OutputRecord) {
    db::UploadedImageRow row;
    row.id = 5;
    row.filename = "img_1_abcdef.png";
    EXPECT_EQ(record_text<record_style::py>(image_out_from_row(row, true)),
              R"({"id":5,"url":"/uploads/img_1_abcdef.png","filename":"img_1_abcdef.png","original_name":"",)"
              R"("size":0,"width":0,"height":0,"purpose":"note","duplicate":true})");
    // A stored path takes the place of the bare filename in the url, while filename is still
    // reported by itself.
    row.path = "users/3/covers/img_1_abcdef.png";
    row.purpose = "cover";
    row.original_name = "封面\"";
    row.size = 9;
    EXPECT_EQ(record_text<record_style::py>(image_out_from_row(row, false)),
              R"({"id":5,"url":"/uploads/users/3/covers/img_1_abcdef.png","filename":"img_1_abcdef.png",)"
              R"("original_name":"封面\"","size":9,"width":0,"height":0,"purpose":"cover","duplicate":false})");
    EXPECT_EQ(random_hex_prefix(6).size(), 6u);
    EXPECT_EQ(random_hex_prefix(6).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::services
