// Import readers on large uploads, each beside a bare unzip-and-parse of the
// same bytes in the same run (no database):
//   imports_bench [rounds]
//   - notion: a Notion export of 20,000 Markdown pages of 1-6 KB in
//     three levels of folders with their ids, and a CSV database of 1,000
//     rows, through import_zip_archive (notion) with the draft cap raised to
//     the archive's size; bare: libzip inflating every entry and splitting it
//     into lines. Aim: at least 0.3 of the bare rate.
//   - epub: a 50 MB EPUB (400 XHTML chapters, 50 MB of markup, and images)
//     through import_epub; bare: libzip inflating every chapter and
//     libxml2 parsing it (xmlReadMemory). Aim: at least 0.3. A book is one
//     note of at most 300,000 characters, so the draft is cut; the reader's
//     count of the whole book is checked against the body text libxml2
//     finds (untimed), so that a reader dropping text fails the run.
// For each it prints the peak resident growth of one run over the resident
// size before it, against the upload and against the inflated text.
#include <libxml/parser.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/imports/import_readers.hpp"

using namespace pagelark;
using namespace pagelark::services::imports;

namespace {

// One archive entry to write. With store set the bytes go in uncompressed, as for the EPUB
// mimetype entry and the random image bytes. The entry must outlive zip_in_memory's zip_close,
// which reads from these strings directly.
struct Member {
    std::string name;
    std::string bytes;
    bool store = false;
};

// Writes the members into a growable libzip buffer, closes the archive, then reopens the same
// buffer as a plain byte source and copies it into a string.
std::string zip_in_memory(const std::vector<Member>& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    // zip_close gives up the archive's reference to the source. This extra reference keeps the
    // finished bytes readable afterwards and is released by zip_source_free at the end.
    zip_source_keep(src);
    for (const auto& m : members) {
        // The final 0 tells libzip not to free the data; it keeps only the pointer, so m.bytes may
        // not change or go away before zip_close.
        zip_source_t* s = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
        auto i = static_cast<zip_uint64_t>(zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8));
        zip_set_file_compression(z, i, m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    }
    // Compression and writing take place here, so the size can be asked for only after this call.
    zip_close(z);
    zip_source_open(src);
    // The length is found by seeking to the end; the position must go back to the start before the
    // read, or nothing would be copied.
    zip_source_seek(src, 0, SEEK_END);
    auto size = static_cast<std::size_t>(zip_source_tell(src));
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(size, '\0');
    zip_source_read(src, out.data(), size);
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

// Calls `each(name, bytes)` for every entry that `want(name)` accepts.
template <class Want, class Each>
std::uint64_t bare_unzip(const std::string& data, Want want, Each each) {
    zip_error_t error;
    zip_error_init(&error);
    // The archive reads straight from data without a copy. No extra reference is taken here, so
    // zip_close also releases the source.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::uint64_t inflated = 0;
    std::string buf;
    auto n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        // A refused entry is neither opened nor counted, so the EPUB's images add nothing to the
        // bare time or to the inflated total.
        if (!want(std::string_view(name))) continue;
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size. The buffer is reused from entry to entry, so the
        // callback may use its bytes only during the call.
        buf.resize(st.size);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, buf.data(), st.size);
        zip_fclose(f);
        inflated += st.size;
        each(std::string_view(name), buf);
    }
    zip_close(z);
    return inflated;
}

// Gives 32 hexadecimal digits with one draw per digit; the same seed therefore gives the same ids
// in every run.
std::string hex_id(std::mt19937& rng) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s += digits[rng() % 16];
    return s;
}

// Markdown blocks (headings, lists) only for Markdown pages.
std::string prose(std::mt19937& rng, std::size_t bytes, bool markdown = true) {
    static const char* words[] = {"学习 ", "笔记 ", "markdown ", "the ", "project ", "**重点** ", "`code` ",
                                  "[链接](https://e.x/a) ", "整理 ", "review ", "中文内容 ", "data "};
    std::string out;
    // The limit counts UTF-8 bytes, not characters: the first word is 7 bytes, two Chinese
    // characters of 3 bytes and a space. The result is never shorter than asked but may run over
    // by the last pieces added.
    while (out.size() < bytes) {
        out += words[rng() % 12];
        if (rng() % 12 == 0) out += "\n";
        // The flag is tested first, so without Markdown no number is drawn here and the random
        // sequence differs from the Markdown one.
        if (markdown && rng() % 80 == 0) out += "\n## 小节标题\n\n";
        if (markdown && rng() % 60 == 0) out += "\n- 列表一项\n- 另一项\n\n";
    }
    return out;
}

// The length test must come first: for a name shorter than the ending the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// The ratio is bare time over reader time, so higher is better: 2 s for the reader against 1 s
// bare gives 0.50. The mb argument is inflated bytes in millions, used for both rates.
void print_row(const char* name, double ours, double bare, double mb, double aim) {
    std::printf("%-8s ours %7.3f s (%6.1f MB/s)  bare %7.3f s (%6.1f MB/s)  ratio %.2f (aim >= %.1f)\n", name, ours,
                mb / ours, bare, mb / bare, bare / ours, aim);
}

// Here a MB is 1,048,576 bytes, unlike the millions of bytes in print_row. A growth of 102,400 KB
// is 100 MB, and against an upload of 50 such MB it prints 2.00.
void print_memory(const char* name, const bench::Measured& ours, std::size_t file, std::uint64_t inflated) {
    double mb = static_cast<double>(ours.peak_growth_kb) / 1024.0;
    std::printf("%-8s peak growth %.1f MB = %.2f x the upload (%.1f MB), %.2f x the inflated text (%.1f MB)\n", name,
                mb, mb * 1048576.0 / static_cast<double>(file), static_cast<double>(file) / 1048576.0,
                mb * 1048576.0 / static_cast<double>(inflated), static_cast<double>(inflated) / 1048576.0);
}

// Builds the export, times the reader and the bare pass over the same bytes, and returns whether
// the reader reaches 0.3 of the bare rate.
bool notion(int rounds) {
    std::mt19937 rng(7);
    std::vector<Member> members;
    std::vector<std::string> tops, mids;
    for (int t = 0; t < 5; ++t) tops.push_back("工作区 " + std::to_string(t) + " " + hex_id(rng));
    for (int m = 0; m < 40; ++m) mids.push_back("Project " + std::to_string(m) + " " + hex_id(rng));
    // Because 5 divides 40, a middle folder falls under one top folder only: page 47 goes to
    // tops[2] and mids[7], and so does page 87. That makes 40 folders of 500 pages each.
    for (int i = 0; i < 20000; ++i) {
        std::string path = "Export-" + std::string("a1b2c3") + "/" + tops[i % 5] + "/" + mids[i % 40] + "/笔记 " +
                           std::to_string(i) + " " + hex_id(rng) + ".md";
        // The prose is asked for at 1,024 to 6,143 bytes, on top of the title and the two property
        // lines.
        std::string body = "# 笔记 " + std::to_string(i) + "\n\nTags: 学习, notion\nCreated: 2024年3月5日 10:20\n\n" +
                           prose(rng, 1024 + rng() % (5 * 1024));
        members.push_back({path, std::move(body)});
    }
    std::string csv = "Name,Tags,Status,Created\n";
    for (int r = 0; r < 1000; ++r)
        csv += "行 " + std::to_string(r) + ",\"a, b\",进行中,2024年3月5日 10:20\n";
    // The rows hold a quoted field with a comma in it, so splitting them at each comma would give
    // the wrong columns.
    members.push_back({"Export-a1b2c3/" + tops[0] + "/任务 " + hex_id(rng) + ".csv", csv});
    std::string data = zip_in_memory(members);
    // The archive has its own copy of everything by now, so the sources need not stay in memory
    // during the measurements.
    members.clear();

    ImportLimits limits;
    // Above the 20,000 pages and 1,000 rows together, so the cap does not cut the work being
    // timed.
    limits.max_drafts = 30000;
    std::size_t drafts = 0;
    auto ours = bench::measure_peak_and_time(rounds, [&] {
        auto r = import_zip_archive(data, true, limits);
        // The count stays 0 if no round yields an outcome, and the summary line then shows 0
        // drafts.
        if (auto* o = std::get_if<ImportParseOutcome>(&r)) drafts = o->drafts.size();
    });
    std::uint64_t inflated = 0;
    std::size_t lines = 0;
    auto bare = bench::measure_peak_and_time(rounds, [&] {
        // Assigned rather than added to, so after several rounds it still holds the size of a
        // single pass.
        inflated = bare_unzip(
            data, [](std::string_view name) { return ends_with(name, ".md") || ends_with(name, ".csv"); },
            [&](std::string_view, const std::string& bytes) {
                // The step past each newline found keeps the search moving. After a newline in the
                // last byte the remaining length is 0, memchr returns null and the loop ends.
                for (const char* p = bytes.data(); (p = static_cast<const char*>(
                                                        std::memchr(p, '\n', bytes.data() + bytes.size() - p)));
                     ++p)
                    ++lines;
            });
    });
    std::printf("notion: archive %.1f MB, %.1f MB inflated, %zu drafts\n", static_cast<double>(data.size()) / 1e6,
                static_cast<double>(inflated) / 1e6, drafts);
    print_row("notion", ours.seconds, bare.seconds, static_cast<double>(inflated) / 1e6, 0.3);
    print_memory("notion", ours, data.size(), inflated);
    return bare.seconds / ours.seconds >= 0.3;
}

// Passes only when the reader is fast enough and has also counted at least 0.9 of the body text,
// so speed gained by skipping text does not pass.
bool epub(int rounds) {
    std::mt19937 rng(9);
    std::vector<Member> members;
    // The EPUB container format wants this entry first and uncompressed.
    members.push_back({"mimetype", "application/epub+zip", true});
    // Names the package file, whose manifest paths are relative to its own folder: ch0.xhtml there
    // is the entry OEBPS/ch0.xhtml.
    members.push_back({"META-INF/container.xml",
                       "<?xml version=\"1.0\"?><container version=\"1.0\" "
                       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                       "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
                       "</container>"});
    std::string manifest, spine;
    const int chapters = 400;
    for (int c = 0; c < chapters; ++c) {
        auto n = std::to_string(c);
        std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                        "<head><title>第" + n + "章</title></head><body><h2>第" + n + "章 远行</h2>\n";
        // At least 125,000 bytes for each of 400 chapters gives the 50 MB of markup.
        while (x.size() < 125'000) {
            // The word list has no angle bracket or ampersand, so prose can go in unescaped and
            // the chapter stays well-formed. A new word with one of these would break the parse.
            x += "<p>" + prose(rng, 300, false) + " <em>强调</em> &amp; <a href=\"ch" + n + ".xhtml#n\">注</a></p>\n";
            if (rng() % 20 == 0) x += "<blockquote><p>引文一段。</p></blockquote>\n";
        }
        x += "</body></html>";
        members.push_back({"OEBPS/ch" + n + ".xhtml", std::move(x)});
        manifest += "<item id=\"c" + n + "\" href=\"ch" + n + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"c" + n + "\"/>";
    }
    // 30 images of 1.25 MB add 37.5 MB of random bytes to the upload that hold no text.
    for (int i = 0; i < 30; ++i) {
        std::string img(1'250'000, '\0');
        for (auto& ch : img) ch = static_cast<char>(rng());
        auto n = std::to_string(i);
        members.push_back({"OEBPS/images/i" + n + ".jpg", std::move(img), true});
        manifest += "<item id=\"i" + n + "\" href=\"images/i" + n + ".jpg\" media-type=\"image/jpeg\"/>";
    }
    // Written last because the manifest and spine strings are complete only after both loops.
    members.push_back({"OEBPS/content.opf",
                       "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>长篇</dc:title>"
                       "<dc:creator>作者</dc:creator></metadata><manifest>" +
                           manifest + "</manifest><spine>" + spine + "</spine></package>"});
    std::string data = zip_in_memory(members);
    members.clear();

    // A book is one note, and a note holds at most 300,000 characters: the
    // draft keeps that much and counts the whole book (size, truncated).
    std::size_t content = 0;
    std::uint64_t book_chars = 0;
    bool truncated = false;
    std::string warning;
    auto ours = bench::measure_peak_and_time(rounds, [&] {
        auto r = import_epub(data, "book.epub");
        if (auto* o = std::get_if<ImportParseOutcome>(&r)) {
            content = o->drafts.empty() ? 0 : o->drafts.front().content.size();
            book_chars = o->drafts.empty() ? 0 : o->drafts.front().size;
            truncated = !o->drafts.empty() && o->drafts.front().truncated;
            warning = o->warnings.empty() ? "" : o->warnings.front();
        } else {
            // The other result is a message, printed as the warning. If every round ends here,
            // book_chars stays 0 and the run fails.
            warning = std::get<std::string>(r);
        }
    });
    std::uint64_t inflated = 0;
    auto bare = bench::measure_peak_and_time(rounds, [&] {
        inflated = bare_unzip(
            data, [](std::string_view name) { return ends_with(name, ".xhtml") || ends_with(name, ".opf") || ends_with(name, ".xml"); },
            [&](std::string_view, const std::string& bytes) {
                // NONET keeps the parser from fetching anything over the network. A failed parse
                // gives null, which xmlFreeDoc accepts.
                xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "c.xhtml", nullptr,
                                              XML_PARSE_NONET);
                xmlFreeDoc(doc);
            });
    });
    // Untimed: the characters of the chapters' bodies as libxml2 reads them,
    // which the reader's count of the book must come near (Markdown marks
    // and page markers added, runs of white space folded).
    std::uint64_t body_chars = 0;
    bare_unzip(
        data, [](std::string_view name) { return ends_with(name, ".xhtml"); },
        [&](std::string_view, const std::string& bytes) {
            xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "c.xhtml", nullptr,
                                          XML_PARSE_NONET);
            xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
            // Looks only at the root's direct children, so the title text in the head is not
            // counted. A chapter that does not parse adds nothing.
            for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
                if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), "body") != 0)
                    continue;
                xmlChar* text = xmlNodeGetContent(n);
                // Counts characters by skipping UTF-8 continuation bytes, those of the form
                // 10xxxxxx: a Chinese character of three bytes adds 1.
                for (const xmlChar* p = text; p && *p; ++p)
                    if ((*p & 0xC0) != 0x80) ++body_chars;
                xmlFree(text);
            }
            xmlFreeDoc(doc);
        });
    // 27 M characters read against 30 M of body text gives 0.90. With no body text found it is 0,
    // which fails the run instead of dividing by zero.
    double kept = body_chars ? static_cast<double>(book_chars) / static_cast<double>(body_chars) : 0;
    std::printf("epub: file %.1f MB, %.1f MB of markup inflated; the book read as %.1f M characters against %.1f M "
                "of body text (%.2f), the draft cut to %.1f MB%s%s%s\n",
                static_cast<double>(data.size()) / 1e6, static_cast<double>(inflated) / 1e6,
                static_cast<double>(book_chars) / 1e6, static_cast<double>(body_chars) / 1e6, kept,
                static_cast<double>(content) / 1e6, truncated ? " (truncated flag set)" : "",
                warning.empty() ? "" : ", warning: ", warning.c_str());
    print_row("epub", ours.seconds, bare.seconds, static_cast<double>(inflated) / 1e6, 0.3);
    print_memory("epub", ours, data.size(), inflated);
    if (kept < 0.9) std::printf("epub: the reader lost text (read %.2f of the body text)\n", kept);
    return bare.seconds / ours.seconds >= 0.3 && kept >= 0.9;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::string only = argc > 2 ? argv[2] : "";
    // Sets up libxml2's global state once, before any timed parse.
    xmlInitParser();
    bool ok = true;
    // The call stands left of the && so that a failure already recorded does not skip the next
    // benchmark.
    if (only.empty() || only == "notion") ok = notion(rounds) && ok;
    if (only.empty() || only == "epub") ok = epub(rounds) && ok;
    return ok ? 0 : 1;
}
