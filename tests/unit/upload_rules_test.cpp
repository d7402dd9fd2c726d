// The type, name and pattern rules of uploads: recordings, models,
// attachment names and links, and the chunk-plan helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "services/attachments/note_attachments.hpp"
#include "services/uploads/upload_files.hpp"
#include "services/uploads/upload_sessions.hpp"

namespace pagelark::services {
namespace {

using namespace std::string_literals;

// Builds the binary STL layout: an 80-byte header, the triangle count as four little-endian bytes,
// then 50 bytes for each triangle. Two triangles give 80 + 4 + 100 = 184 bytes; extra makes the
// length disagree with the count. The header is all 'h', so it cannot pass for the text form,
// which begins with "solid".
std::string binary_stl(std::uint32_t count, std::size_t extra = 0) {
    std::string s(80, 'h');
    for (int i = 0; i < 4; ++i) s += static_cast<char>((count >> (8 * i)) & 0xFF);
    s += std::string(50 * count + extra, '\x01');
    return s;
}

TEST(UploadRules, RecordingSignaturesAndTypes) {
    // FF followed by a byte with its top three bits set reads as mp3 (E0 does, DF does not). FF F1
    // and FF F9 fit that rule too, so the aac check has to win over it. RIFF alone is not enough:
    // the name at offset 8 must be WAVE.
    struct Case {
        std::string bytes;
        std::optional<std::string_view> ext;
    } cases[] = {
        {"\x1A\x45\xDF\xA3"s, "webm"},      {"OggS", "ogg"},
        {"RIFF\0\0\0\0WAVE"s, "wav"},       {"RIFF\0\0\0\0WEBP"s, std::nullopt},
        {"\0\0\0\x20" "ftypM4A"s, "m4a"},   {"\xFF\xF1"s, "aac"},
        {"\xFF\xF9"s, "aac"},               {"ID3", "mp3"},
        {"\xFF\xFB\x90"s, "mp3"},           {"\xFF\xE0\x00"s, "mp3"},
        {"\xFF\xDF\x00"s, std::nullopt},    {"\xFF"s, std::nullopt},
        {"", std::nullopt},                 {"plain text", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_audio_ext(c.bytes), c.ext) << c.bytes;

    // The type is trimmed but otherwise compared exactly: parameters and capitals are not
    // understood, so a caller must strip and lower them first.
    EXPECT_EQ(audio_ext_for_mime(" audio/webm "), "webm");
    EXPECT_EQ(audio_ext_for_mime("audio/x-m4a"), "m4a");
    EXPECT_EQ(audio_ext_for_mime("audio/x-wav"), "wav");
    EXPECT_EQ(audio_ext_for_mime("audio/webm;codecs=opus"), std::nullopt);
    EXPECT_EQ(audio_ext_for_mime("Audio/webm"), std::nullopt);
}

TEST(UploadRules, OneShotModelNameAndContent) {
    EXPECT_EQ(model_ext_of_name("Scene.GLB"), "glb");
    EXPECT_EQ(model_ext_of_name("C:\\a\\part.Stl"), "stl");
    // A bare extension has no name before it, and a trailing slash leaves no file name at all.
    for (const char* refused : {".stl", "model", "a.fbx", "dir/..", "x.stl/"})
        EXPECT_EQ(model_ext_of_name(refused), std::nullopt) << refused;

    // The literals with an s suffix hold NUL bytes that a plain literal would be cut at. A binary
    // STL needs a length that fits its count and at least one triangle; a text one needs both
    // "solid" and "facet", in any case and after leading space. A DXF has to open with a number.
    struct Case {
        std::string ext;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"glb", "glTF\x02", true},
        {"glb", "glT", false},
        {"3mf", "PK\x03\x04rest"s, true},
        {"3mf", "PK\x05\x06"s, false},
        {"ply", "PLY\nformat", true},
        {"ply", "pl", false},
        {"obj", "v 1 2 3\n", true},
        {"obj", "v 1\0"s, false},
        {"stl", binary_stl(2), true},
        {"stl", binary_stl(2, 1), false},
        {"stl", binary_stl(0), false},
        {"stl", "  \n SOLID x\n Facet normal", true},
        {"stl", "solid x\nendsolid", false},
        {"dxf", "  0\nSECTION", true},
        {"dxf", "999\ncomment", true},
        {"dxf", "SECTION\n0", false},
        {"dxf", "  \n\t", false},
        {"dxf", "0\n\0"s, false},
    };
    for (const auto& c : cases) {
        // Only the head is read, but the full size goes along because the binary STL check
        // compares it with the triangle count.
        std::string head = c.bytes.substr(0, kSniffBytes);
        EXPECT_EQ(model_content_matches(c.ext, head, c.bytes.size()), c.ok) << c.ext << " " << c.bytes.size();
    }
}

TEST(UploadRules, ChunkedModelCheckMessages) {
    // "facet" starts at offset 11 + 4100 = 4111, past the head cut off below, so the check cannot
    // see it and refuses the file.
    std::string late_facet = "solid part\n" + std::string(4100, ' ') + "facet normal";
    // Unlike the one-shot rule above, this check accepts a file named just ".stl". A NUL byte in a
    // text format is reported before the content is judged: "0" plus NUL gets the text message,
    // not the DXF one.
    struct Case {
        std::string name;
        std::string bytes;
        std::string ext;
        std::string refusal;
    } cases[] = {
        {"Bracket.STL", "solid part\nfacet normal 0 0 1", "stl", ""},
        {"Bracket.STL", late_facet, "stl", "文件内容不像有效的 STL 模型"},
        {"b.stl", binary_stl(2), "stl", ""},
        {"scene.gltf", "{\"asset\":{}}", "gltf", ""},
        {"scene.gltf", "{\0}"s, "gltf", "文件不是有效的文本格式"},
        {"plan.dxf", "  0\nSECTION", "dxf", ""},
        {"plan.dxf", "SECTION", "dxf", "文件内容不像 DXF 图纸"},
        {"plan.dxf", "0\0"s, "dxf", "文件不是有效的文本格式"},
        {"part.3mf", "not a zip", "3mf", "文件内容与扩展名不符"},
        {"part.glb", "GLTF", "glb", "文件内容与扩展名不符"},
        {"mesh.PLY", "PLY\n", "ply", ""},
        {"mesh.ply", "obj", "ply", "文件内容不像有效的 PLY 模型"},
        {".stl", "solid a facet", "stl", ""},
        {"scene.fbx", "x", "fbx", "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 文件"},
        {"model", "x", "", "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 文件"},
        {"a.b/model", "x", "b/model", "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 文件"},
    };
    for (const auto& c : cases) {
        auto r = check_model_file(c.bytes.substr(0, kSniffBytes), c.bytes.size(), c.name);
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        // ext is compared only for accepted files; in refused rows the column is not checked.
        if (c.refusal.empty()) EXPECT_EQ(r.ext, c.ext) << c.name;
    }
}

TEST(UploadRules, AttachmentNamesExtensionsAndTypes) {
    // The two rules read the raw name separately and may disagree: "docs/a.txt/" has no last part,
    // so the name falls back to the default, yet its extension is still txt. An extension that is
    // longer than allowed (11 letters here), not ASCII, or missing becomes bin.
    struct Case {
        std::string raw;
        std::string cleaned;
        std::string ext;  // the one-shot rule over the raw name
    } cases[] = {
        {"C:\\Users\\me\\Report Final.PDF", "Report Final.PDF", "pdf"},
        {"archive.tar.gz", "archive.tar.gz", "gz"},
        {"photo.JPEG", "photo.JPEG", "jpeg"},
        {"x.abcdefghijk", "x.abcdefghijk", "bin"},
        {".env", "env", "bin"},
        {"", "附件", "bin"},
        {"docs/a.txt/", "附件", "txt"},
        {"a\tb  c.md", "ab c.md", "md"},
        {"\u3000 ..name.. \u3000", "name", "bin"},
        {"bad\xFF.txt", "bad\uFFFD.txt", "txt"},
        {"x.p\xC3\xA9", "x.p\u00e9", "bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_attachment_name(c.raw), c.cleaned) << c.raw;
        EXPECT_EQ(attachment_ext_of_name(c.raw), c.ext) << c.raw;
    }
    // The limit counts characters, not bytes: 255 of these take 765 bytes in UTF-8, and none is
    // cut in half.
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "文";
    std::string cut;
    for (int i = 0; i < 255; ++i) cut += "文";
    EXPECT_EQ(clean_attachment_name(long_name), cut);

    EXPECT_EQ(attachment_ext_from_name("report.PDF"), "pdf");
    EXPECT_EQ(attachment_ext_from_name("README"), "bin");
    EXPECT_EQ(attachment_ext_from_name("x.abcdefghijk"), "bin");

    EXPECT_EQ(attachment_mime_for_ext("md"), "text/plain; charset=utf-8");
    EXPECT_EQ(attachment_mime_for_ext("jpeg"), "image/jpeg");
    EXPECT_EQ(attachment_mime_for_ext("svg"), "image/svg+xml");
    EXPECT_EQ(attachment_mime_for_ext("gz"), "application/octet-stream");
    EXPECT_EQ(attachment_mime_for_ext("bin"), "application/octet-stream");

    EXPECT_EQ(percent_encode_all("报告 2.pdf"), "%E6%8A%A5%E5%91%8A%202%2Epdf");
    // Only the type is lowered; parameter values can be case-sensitive and stay as sent.
    EXPECT_EQ(lower_media_type("IMAGE/PNG; Name=A"), "image/png; Name=A");
}

TEST(UploadRules, AttachmentStampUsesEastEightZone) {
    Clock clock;
    clock.pin(cst_to_utc(make_wall_time(2025, 2, 1, 7, 30, 5)));  // 23:30:05 UTC on 31 January
    auto t = attachment_time_stamp(clock);
    EXPECT_EQ(t.stamp, "20250201_073005");
    // The folder follows the same local date as the stamp. Taken from UTC it would be 2025/01.
    EXPECT_EQ(attachment_dir_rel(CallerId{7}, t), "users/7/attachments/2025/02");
}

TEST(UploadRules, AttachmentPathsAndLinks) {
    EXPECT_TRUE(is_attachment_rel_path("users/7/attachments/2025/01/att_x.pdf"));
    // Paths are relative to the upload root, so the link prefix and a leading slash are refused,
    // as are "..", spaces, a user part that is not a number and an empty file name.
    for (const char* bad : {"/uploads/users/7/attachments/a.pdf", "/users/7/attachments/a.pdf",
                            "users/7/attachments/../a.pdf", "users/7/attachments/a b.pdf", "users/x/attachments/a",
                            "users/7/notes/a.png", "users/7/attachments/"})
        EXPECT_FALSE(is_attachment_rel_path(bad)) << bad;

    // The full stop after the first link is not part of the path, the closing bracket ends the
    // second, the repeated link is listed once, and the notes image is ignored.
    std::string text = "see /uploads/users/7/attachments/a.pdf. and [x](/uploads/users/7/attachments/b.txt) "
                       "again /uploads/users/7/attachments/a.pdf and /uploads/users/7/notes/i.png";
    EXPECT_EQ(collect_attachment_paths(text),
              (std::vector<std::string>{"users/7/attachments/a.pdf", "users/7/attachments/b.txt"}));

    std::string many;
    for (int i = 0; i < 250; ++i) many += "/uploads/users/1/attachments/f" + std::to_string(i) + " ";
    auto paths = collect_attachment_paths(many);
    ASSERT_EQ(paths.size(), kMaxAttachmentPaths);
    // The first 200 links are kept and the remaining 50 dropped.
    EXPECT_EQ(paths.back(), "users/1/attachments/f199");

    // The setting is in MiB, and 0 is raised to 1. The last value is 2^43, which times 2^20 is
    // 2^63, one more than a signed 64-bit number holds, so the result stops at 2^63 - 1.
    EXPECT_EQ(attachment_limit_bytes(0), 1'048'576u);
    EXPECT_EQ(attachment_limit_bytes(100), 104'857'600u);
    EXPECT_EQ(attachment_limit_bytes(8'796'093'022'208), 9'223'372'036'854'775'807u);
}

TEST(UploadRules, SessionIdsKindsAndChunkSizes) {
    EXPECT_TRUE(is_valid_upload_id("0123456789abcdef0123456789abcdef"));
    for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde", "../x", ""})
        EXPECT_FALSE(is_valid_upload_id(bad)) << bad;
    EXPECT_EQ(parse_upload_kind("image"), UploadKind::Image);
    EXPECT_EQ(parse_upload_kind("Image"), std::nullopt);
    // Requested sizes are clamped to between 64 KiB and 8 MiB; a value in between is used
    // unchanged, with no rounding.
    EXPECT_EQ(effective_chunk_size(1024), 65'536);
    EXPECT_EQ(effective_chunk_size(100'000), 100'000);
    EXPECT_EQ(effective_chunk_size(10'485'760), 8'388'608);
}

}  // namespace
}  // namespace pagelark::services
