#include "services/bookstore/source_bodies.hpp"

#include "error.hpp"

namespace pagelark::services::bookstore {

BookSourceId read_book_source_path(std::string_view text) {
    std::vector<Issue> issues;
    auto id = read_path_int(text, "source_id", issues, kValidatorRules);
    if (!id) throw py_refusal(issues, kValidatorRules);
    if (*id < 1 || *id > INT64_MAX) throw not_found("书源不存在");
    return BookSourceId{static_cast<std::int64_t>(*id)};
}

std::vector<std::int64_t> read_source_ids(PyFields& in) {
    std::vector<std::int64_t> out;
    if (const auto* items = in.opt_list("source_ids"))
        for (Int128 id : in.int_items("source_ids", *items)) out.push_back(clamp_i64(id));
    return out;
}

SourceUpdateIn SourceUpdateIn::read(PyFields& in) {
    SourceUpdateIn out;
    out.enabled = in.opt_bool("enabled");
    out.name = in.opt_text("name", {1, 200});
    return out;
}

SourceImportIn SourceImportIn::read(PyFields& in) {
    SourceImportIn out;
    out.url = in.opt_text("url", {0, 2048});
    out.raw = in.opt_text("raw", {0, 120'000'000});
    return out;
}

SearchIn SearchIn::read(PyFields& in) {
    SearchIn out;
    out.keyword = in.text("keyword", {1, 100}).value_or("");
    out.source_ids = read_source_ids(in);
    return out;
}

HealthCheckIn HealthCheckIn::read(PyFields& in) { return {read_source_ids(in)}; }

namespace {
BookSourceId source_member(PyFields& in) { return BookSourceId{clamp_i64(in.integer("source_id").value_or(0))}; }
}  // namespace

SourceLinkIn SourceLinkIn::read_with(PyFields& in, std::string_view url_field) {
    SourceLinkIn out;
    out.source_id = source_member(in);
    out.url = in.text(url_field, {1, 2048}).value_or("");
    return out;
}

ChaptersIn ChaptersIn::read(PyFields& in) {
    ChaptersIn out;
    out.source_id = source_member(in);
    if (const auto* items = in.list_or_none("chapter_urls")) out.chapter_urls = in.text_items("chapter_urls", *items);
    return out;
}

ExploreIn ExploreIn::read(PyFields& in) {
    ExploreIn out;
    out.source_id = source_member(in);
    out.explore_url = in.text("explore_url", {1, 2048}).value_or("");
    out.page = clamp_i64(in.integer_or("page", 1, {1, 10000}));
    return out;
}

ImageQuery ImageQuery::read(PyQuery& q) { return {q.text("url", {8, 2048}).value_or("")}; }

}  // namespace pagelark::services::bookstore
