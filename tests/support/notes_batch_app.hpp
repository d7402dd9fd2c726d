#pragma once
// The trash, version and batch routes over the notes test state, plus small
// SQL helpers for the tests that check the rows they write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {

// A router holding only the trash, version and batch routes.
const http::Router& notes_batch_router();

TestResponse batch_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                        std::optional<std::string> json = std::nullopt);
// A notes app of its own on a pool of the server's size, so that many
// concurrent requests meet in the database at once (the shared test pool has
// 10 connections). Its router is empty: a test adds the routes it drives.
TestApp server_pool_app();

// The same request on another router.
TestResponse send_to(const http::Router& router, const std::string& method, const std::string& target,
                     const NotesApp::User& as, std::optional<std::string> json = std::nullopt);

void sql_exec(const std::string& sql);
// The first column of the first row as text ("<null>" for NULL).
std::string sql_text(const std::string& sql);
std::int64_t sql_int(const std::string& sql);

// "[1,2,3]".
std::string ids_json(const std::vector<std::int64_t>& ids);
std::string id_text(std::int64_t id);

// The last journal header of the user: "op_type|summary|payload|total|success|failed|status".
std::string last_journal(std::int64_t user_id);
// Items of a journal header, in order: "note_id|title|status|error|old|new" each.
std::vector<std::string> journal_items(std::int64_t batch_id);
std::int64_t journal_count(std::int64_t user_id);

}  // namespace pagelark::test
