/*
 * Reads the JSON bodies and query strings of the AI routes into plain structs. Each read function
 * takes its fields in turn from a PyFields or PyQuery, which applies the given ranges, and the
 * helpers at the top serve the fields that several bodies share. The body readers do not stop at a
 * bad required text but put an empty one in its place.
 */
#include "services/ai/ai_bodies.hpp"

namespace pagelark::services::ai {

std::optional<std::string> read_request_id(PyFields& in) { return in.opt_text("request_id", {0, 64}); }

// Without a list to read the result is empty, so callers need not tell a missing list from an
// empty one.
std::vector<std::string> read_text_list(PyFields& in, std::string_view name) {
    if (const auto* items = in.list_or_none(name)) return in.text_items(name, *items);
    return {};
}

// Missing and null both give none without an issue, while any other value that is not an object is
// reported as well. The callers here turn none into an empty list.
std::optional<TextParams> read_text_params(PyFields& in) {
    const PyValue* v = in.member("params");
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_obj()) {
        in.add(Issue{"dict_type", in.loc("params"), "Input should be a valid dictionary", *v, std::nullopt});
        return std::nullopt;
    }
    TextParams out;
    for (const auto& [key, value] : v->as_obj()) {
        if (value.is_str()) {
            out.emplace_back(key, value.as_str());
        } else {
            // The key is added to the location so the issue names the entry at fault. The loop
            // goes on, so the other entries are still checked.
            auto loc = in.loc("params");
            loc.emplace_back(key);
            in.add(Issue{"string_type", std::move(loc), "Input should be a valid string", value, std::nullopt});
        }
    }
    return out;
}

AiCallsQuery AiCallsQuery::read(PyQuery& q) {
    AiCallsQuery out;
    out.limit = clamp_i64(q.int_in("limit", 20, {1, 100}));
    // There is no practical upper limit, so an offset beyond 64 bits is accepted and then clamped.
    out.offset = clamp_i64(q.int_in("offset", 0, {0, kInt128Max}));
    return out;
}

NoteToolIn NoteToolIn::read(PyFields& in) {
    NoteToolIn out;
    out.title = in.text_or("title", "", {0, 200});
    out.content = in.text("content", {1, 12000}).value_or("");
    out.request_id = read_request_id(in);
    return out;
}

TagSuggestIn TagSuggestIn::read(PyFields& in) {
    TagSuggestIn out;
    out.title = in.text_or("title", "", {0, 200});
    out.content = in.text("content", {1, 12000}).value_or("");
    out.current_tags = read_text_list(in, "current_tags");
    out.known_tags = read_text_list(in, "known_tags");
    out.known_categories = read_text_list(in, "known_categories");
    out.request_id = read_request_id(in);
    return out;
}

QueryParseIn QueryParseIn::read(PyFields& in) {
    QueryParseIn out;
    out.text = in.text("text", {1, 200}).value_or("");
    out.known_tags = read_text_list(in, "known_tags");
    out.known_categories = read_text_list(in, "known_categories");
    out.request_id = read_request_id(in);
    return out;
}

ChatIn ChatIn::read(PyFields& in) {
    ChatIn out;
    out.text = in.text_or("text", "");
    out.prompt = in.text_or("prompt", "");
    // An id outside 64 bits names no template.
    if (auto id = in.opt_integer("template_id")) out.template_id = AiTemplateId{clamp_i64(*id)};
    // An absent params becomes an empty list here, so the struct does not show the difference.
    out.params = read_text_params(in).value_or(TextParams{});
    out.output_format = in.opt_text("output_format", {0, 20});
    out.request_id = read_request_id(in);
    return out;
}

TemplateListQuery TemplateListQuery::read(PyQuery& q) { return {clamp_i64(q.int_in("limit", 200, {1, 200}))}; }

AiTemplateCreate AiTemplateCreate::read(PyFields& in) {
    AiTemplateCreate out;
    out.name = in.text("name", {1, 100}).value_or("");
    out.content = in.text("content", {1, 8000}).value_or("");
    // The default applies to the scope only on creation; the patch below has none.
    out.scope = in.text_or("scope", "selection", {0, 16});
    out.output_format = in.text_or("output_format", "", {0, 20});
    return out;
}

// The fields stay optional, so a field that was not given can be told from one set to an empty
// text. Name and content need at least one character when given, while scope and output_format may
// be empty.
AiTemplatePatch AiTemplatePatch::read(PyFields& in) {
    AiTemplatePatch out;
    out.name = in.opt_text("name", {1, 100});
    out.content = in.opt_text("content", {1, 8000});
    out.scope = in.opt_text("scope", {0, 16});
    out.output_format = in.opt_text("output_format", {0, 20});
    out.favorite = in.opt_bool("favorite");
    return out;
}

TemplateRenderIn TemplateRenderIn::read(PyFields& in) {
    TemplateRenderIn out;
    out.params = read_text_params(in).value_or(TextParams{});
    // Present, null too, it must be a text.
    if (in.member("output_format")) out.output_format = in.text("output_format");
    return out;
}

}  // namespace pagelark::services::ai
