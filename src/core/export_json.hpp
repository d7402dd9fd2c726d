#pragma once
// Indented JSON text of an ExportValue, and the sort keys of exported file
// paths.
#include <filesystem>
#include <string>
#include <vector>

#include "core/export_value.hpp"

namespace pagelark {

class JsonSink;

// Members and items one per line, nested `indent` + 2 spaces deeper; empty
// containers as "[]" and "{}"; non-ASCII text as is; no trailing line feed.
std::string write_export_json(const ExportValue& value, int indent);
// The same as a member of a record in the indented style, `depth` levels in.
void write_indented_text(const ExportValue& value, int depth, JsonSink& out);

// The path's components as text: the root as written, "." and ".." as
// themselves, each name with invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> path_component_texts(const std::filesystem::path& path);

// The same components fully lower-cased (final sigma included); separators
// repeated and "." components inside the path drop out.
std::vector<std::string> lowercase_path_components(const std::filesystem::path& path);

// Orders paths by their lower-cased components, ties by the components as
// written; a path that is a prefix of another comes first.
void sort_export_paths(std::vector<std::filesystem::path>& paths);

}  // namespace pagelark
