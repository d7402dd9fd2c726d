/*
 * Turns a CSV database into drafts, one per data row. Text is cut into lines, and the lines are
 * fed byte by byte to a small state machine whose state, field and row live in a CsvReader, so a
 * quoted cell can run over several lines. Finished rows go to a callback that takes the first as
 * the header and maps later ones to a title and typed properties. Drafts are gathered apart and
 * handed over only at the end, so a file that fails midway adds none.
 */
#include "services/imports/import_notion.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "services/imports/import_readers.hpp"
#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {

namespace {

void end_field(CsvReader& r) {
    if (r.row.size() < kCsvRowCells) r.row.push_back(std::move(r.field));
    // Needed in both cases: a moved-from string has no set content, and a cell past the limit was
    // not moved at all.
    r.field.clear();
}

bool is_integer_text(std::string_view s) {
    if (s.starts_with('-')) s.remove_prefix(1);
    return all_unicode_digits(s);
}

// Just one dot can pass: "1.2.3" splits into "1" and "2.3", and the second part is not all digits.
// Signs other than a leading minus and exponents make the cell text.
bool is_decimal_text(std::string_view s) {
    if (s.starts_with('-')) s.remove_prefix(1);
    auto dot = s.find('.');
    return dot != std::string_view::npos && all_unicode_digits(s.substr(0, dot)) && all_unicode_digits(s.substr(dot + 1));
}

// Chooses the type by the look of the whole cell: "12" becomes an integer, "3.5" a double, "1,234"
// or "12 kg" text of at most 500 characters. Integers are tried first.
ImportValue cell_value(std::string_view cell) {
    if (is_integer_text(cell)) return parse_front_int(cell);
    if (is_decimal_text(cell)) {
        // from_chars reads ASCII digits only, so digits of other scripts are converted first.
        auto ascii = normalize_unicode_digits(cell);
        double d = std::numeric_limits<double>::quiet_NaN();
        auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), d);
        // A value out of range for double becomes NaN.
        if (ec != std::errc() || end != ascii.data() + ascii.size()) d = std::numeric_limits<double>::quiet_NaN();
        return ImportValue(d);
    }
    return ImportValue(std::string(first_chars(cell, 500)));
}

// May come out empty; callers then leave out the folder and use a fixed label.
std::string database_name(std::string_view file_name) {
    return std::string(trim_import(remove_notion_id(remove_suffix_ci(file_name, {".csv"}))));
}

bool is_title_header(std::string_view cell) {
    auto lower = lower_unicode(cell);
    return lower == "名称" || lower == "标题" || lower == "title" || lower == "name";
}

}  // namespace

// Advances the reader by one step. Quotes are special only at the start of a field or inside a
// quoted one. The row is complete when an end-of-line signal leaves the state at RowStart.
bool read_csv_char(std::optional<char> c, CsvReader& r) {
    using S = CsvReaderState;
    auto end_row = [&](bool signal) {
        end_field(r);
        // A row closed by a carriage return still awaits the end-of-line signal; one closed by the
        // signal itself is done.
        r.state = signal ? S::RowStart : S::AfterRowEnd;
    };
    const bool signal = !c.has_value();
    const bool line_end = !signal && (*c == '\r' || *c == '\n');
    if (r.state == S::RowStart) {
        if (signal || line_end) return true;
        // The state changes but the byte is not used up; the switch below handles it as the start
        // of the first field.
        r.state = S::FieldStart;
    }
    switch (r.state) {
        case S::FieldStart:
            if (signal || line_end) end_row(signal);
            else if (*c == '"') r.state = S::Quoted;
            else if (*c == ',') end_field(r);
            else {
                r.field += *c;
                r.state = S::Unquoted;
            }
            return true;
        case S::Unquoted:
            if (signal || line_end) end_row(signal);
            else if (*c == ',') {
                end_field(r);
                r.state = S::FieldStart;
            } else r.field += *c;
            return true;
        case S::Quoted:
            // The line ends inside quotes: the state stays Quoted, so the next line continues the
            // same field.
            if (signal) return true;
            if (*c == '"') r.state = S::QuoteInQuoted;
            else r.field += *c;
            return true;
        case S::QuoteInQuoted:
            if (signal || line_end) end_row(signal);
            else if (*c == '"') {
                // A doubled quote stands for one: the cell "a""b" in quotes reads as a"b.
                r.field += '"';
                r.state = S::Quoted;
            } else if (*c == ',') {
                end_field(r);
                r.state = S::FieldStart;
            } else {
                // Text after a closing quote is accepted and joined on, so a quoted ab followed by
                // c reads as abc.
                r.field += *c;
                r.state = S::Unquoted;
            }
            return true;
        case S::AfterRowEnd:
            if (signal) {
                r.state = S::RowStart;
                return true;
            }
            // After a carriage return only further line-end bytes may follow; other text on the
            // same line makes the whole text unreadable.
            return line_end;
        case S::RowStart:
            break;
    }
    return true;
}

bool read_csv_rows(std::string_view text, const std::function<bool(std::vector<std::string>&)>& on_row) {
    CsvReader r;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        for (char c : line) {
            if (c == '\0' || !read_csv_char(c, r)) return false;
        }
        // The result can be ignored, since the signal is accepted in every state.
        read_csv_char(std::nullopt, r);
        if (r.state == CsvReaderState::RowStart) {
            bool go_on = on_row(r.row);
            r.row.clear();
            // A stop asked for by the callback is a success, not a read error.
            if (!go_on) return true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // The text ended inside an open quote; what was read so far is delivered as the last row.
    if (!r.field.empty() || r.state == CsvReaderState::Quoted || r.state == CsvReaderState::QuoteInQuoted) {
        end_field(r);
        on_row(r.row);
    }
    return true;
}

void notion_database_drafts(std::string_view text, std::string_view file_name, const std::vector<std::string>& folders,
                            std::vector<ImportDraft>& drafts, std::vector<std::string>& warnings) {
    const std::string name = database_name(file_name);
    std::vector<std::string> path = normalize_folder_path(folders);
    if (!name.empty()) path.push_back(name);
    std::vector<ImportDraft> mine;
    std::optional<std::vector<std::string>> header;
    // Stays 0 when no header cell is a known title name, so the first column serves as the title.
    std::size_t title_col = 0;
    bool capped = false;
    bool ok = read_csv_rows(text, [&](std::vector<std::string>& row) {
        if (!header) {
            header.emplace();
            for (const auto& c : row) header->emplace_back(trim_import(c));
            for (std::size_t i = 0; i < header->size(); ++i) {
                if (is_title_header((*header)[i])) {
                    title_col = i;
                    break;
                }
            }
            return true;
        }
        bool any = false;
        for (const auto& c : row) any = any || !trim_import(c).empty();
        // Blank lines arrive as empty rows. Leaving here also guarantees that row[0] below exists.
        if (!any) return true;
        std::string title;
        if (title_col < row.size() && !trim_import(row[title_col]).empty()) title = std::string(trim_import(row[title_col]));
        else if (!trim_import(row[0]).empty()) title = std::string(trim_import(row[0]));
        else title = name + " 记录";
        ImportValue::Object pairs;
        for (std::size_t i = 0; i < header->size() && i < row.size(); ++i) {
            if (i == title_col || (*header)[i].empty()) continue;
            auto cell = trim_import(row[i]);
            if (cell.empty()) continue;
            // Headers that are equal after the cut to 64 characters share one key; the later
            // non-empty cell replaces the value in place, so the order of columns is kept.
            std::string key(first_chars((*header)[i], 64));
            auto value = cell_value(cell);
            bool replaced = false;
            for (auto& [k, v] : pairs) {
                if (k == key) {
                    v = std::move(value);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) pairs.emplace_back(std::move(key), std::move(value));
        }
        mine.push_back(new_import_draft(title, "", "", path, build_import_props(pairs), std::nullopt, std::nullopt,
                                        name.empty() ? std::string_view("csv") : std::string_view(name)));
        if (mine.size() >= kNotionRowDrafts) {
            capped = true;
            return false;
        }
        return true;
    });
    if (!ok) {
        mine.clear();
        warnings.push_back("无法读取 csv，已跳过：" + std::string(file_name));
    }
    if (capped)
        warnings.push_back("csv 行数过多，" + (name.empty() ? std::string("记录") : name) + " 只导入前 " +
                           std::to_string(kNotionRowDrafts) + " 行");
    // Also follows a failed read, so an unreadable file leaves two warnings, the same pair
    // import_notion_database writes when the entry cannot be read.
    if (mine.empty()) warnings.push_back("csv 没有可导入的行：" + std::string(file_name));
    for (auto& d : mine) drafts.push_back(std::move(d));
}

void import_notion_database(const ImportZip& zip, std::uint64_t index, std::string_view file_name,
                            const std::vector<std::string>& folders, const ImportLimits& limits,
                            std::uint64_t& inflated, bool& budget_spent, std::vector<ImportDraft>& drafts,
                            std::vector<std::string>& warnings) {
    auto bytes = read_zip_entry_by_index(zip, index, limits, inflated, budget_spent);
    // Returns without a warning here; the flag belongs to the caller, which can see that the
    // budget ran out.
    if (budget_spent) return;
    if (!bytes) {
        warnings.push_back("无法读取 csv，已跳过：" + std::string(file_name));
        warnings.push_back("csv 没有可导入的行：" + std::string(file_name));
        return;
    }
    auto text = decode_text_lossy(*bytes);
    std::string().swap(*bytes);
    notion_database_drafts(text, file_name, folders, drafts, warnings);
}

}  // namespace pagelark::services::imports
