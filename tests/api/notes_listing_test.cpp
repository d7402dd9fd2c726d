// The read side of the notes API against a real database: listing with
// filters, search and keyset paging, tags, the fingerprint, the link graph,
// backlinks and the quote check.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/query.hpp"
#include "http/router.hpp"
#include "http/text_blocks.hpp"
#include "path_settings.hpp"
#include "routers/notes_read.hpp"
#include "routers/route_kit.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/notes/note_graph.hpp"
#include "services/notes/note_listing.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::call;
using test::TestRequest;
using test::TestResponse;
namespace json = boost::json;

// Goes both into the app's config and into test_token; the two must agree for the bearer token to
// be accepted.
constexpr const char* kSecret = "notes-read-secret";

// GoogleTest makes a new fixture object for each test, so each gets its own app state, router,
// user and token. The database is shared between them, which is why names go through unique_name
// and the checks look at this user's list only.
class NotesRead : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // Has to be set before ensure_demo and the unique_name calls, which work through db_.
        db_ = &test::test_db();
        ensure_demo();
        Config config;
        config.secret->secret_key = kSecret;
        config.accounts->admin_username = db_->unique_name("Admin");
        config.paths->data_dir = std::filesystem::temp_directory_path() / db_->unique_name("plk-notes-read");
        state_ = test::build_test_app(config).state;
        // The lambda captures this local copy and not the fixture, so the handlers hold a share of
        // the state themselves.
        auto st = state_;
        auto bind = [st](Task<http::Response> (*fn)(Process&, http::Request&, const AuthUser&)) {
            return routers::signed_in(st, fn);
        };
        // The listing route is registered by hand with the sign-in wrapper; the remaining read
        // routes come from add_note_read_routes.
        router_.get("/api/notes", bind(&routers::list_notes));
        routers::add_note_read_routes(router_, st);
        // A fresh user owns no notes or categories, so a test starts from a list that holds just
        // the demo note.
        user_ = db_->insert_user({.username = db_->unique_name("reader")});
        token_ = test::test_token(kSecret, user_);
    }

    // The shared demonstration account with one old tagged note, made once.
    void ensure_demo() {
        // Static because the fixture object is rebuilt for each test while the rows stay in the
        // database; 0 means not made yet. The ids are copied into members on each call.
        static std::int64_t demo_user = 0, demo_note = 0;
        if (!demo_user) {
            demo_user = db_->insert_user({.username = "__demo__"});
            demo_note = db_->insert_note({.user_id = demo_user, .title = "演示笔记", .tags = "demo,共享"});
            // The old date puts the demo note behind the notes the tests list, and outside days=1.
            // The version test also relies on this exact time.
            exec("UPDATE notes SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", demo_note);
        }
        demo_user_ = demo_user;
        demo_note_ = demo_note;
    }

    template <class... A>
    void exec(std::string_view sql, A&&... args) {
        // run() waits for the statement, so its effect is in place before the next request is
        // sent. The arguments fill the ? placeholders in order.
        db_->run(db_->pool().execute(sql, std::forward<A>(args)...));
    }
    // Creates a note with a known update time. The time is set by a second statement after the
    // insert, so ordering and expected JSON do not depend on the clock. An unset user_id (0) means
    // the fixture's user; n is taken by value because that default is written into it.
    std::int64_t note(test::NewNote n, std::string updated_at = "2024-05-06 09:30:00") {
        if (!n.user_id) n.user_id = user_;
        auto id = db_->insert_note(n);
        exec("UPDATE notes SET updated_at = ? WHERE id = ?", updated_at, id);
        return id;
    }
    // Creates a category for the fixture's user unless an owner is given. The fixed colour #123456
    // reappears in the graph test's expected nodes.
    std::int64_t category(std::string name, std::optional<std::int64_t> parent = std::nullopt,
                          std::optional<std::int64_t> owner = std::nullopt) {
        auto r = db_->run(db_->pool().execute(
            "INSERT INTO categories (user_id, name, color, parent_id, created_at) VALUES (?, ?, '#123456', ?, NOW())",
            owner.value_or(user_), name, parent));
        return static_cast<std::int64_t>(r.last_insert_id);
    }

    // The target is sent as given, so callers must percent-encode what needs it.
    TestResponse get(const std::string& target) {
        TestRequest req("GET", target);
        req.header("authorization", "Bearer " + token_);
        return call(router_, req);
    }
    json::value get_json(const std::string& target) {
        auto r = get(target);
        // EXPECT does not stop the helper, so the target and body are reported before the parse,
        // which throws if an error body is not JSON.
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return json::parse(r.body);
    }
    // Ids of the listed notes (array or paged object), the demo note left out.
    std::vector<std::int64_t> ids_of(const json::value& v, bool keep_demo = false) {
        // A list asked for without limit or cursor is a bare array; either parameter turns it into
        // an object with items and next_cursor.
        const json::array& items = v.is_array() ? v.as_array() : v.at("items").as_array();
        std::vector<std::int64_t> out;
        for (const auto& n : items) {
            auto id = n.at("id").as_int64();
            // Callers that count the rows of a page pass keep_demo, since the demo note takes up a
            // place in the page like any other.
            if (keep_demo || id != demo_note_) out.push_back(id);
        }
        return out;
    }
    std::vector<std::int64_t> list_ids(const std::string& query) { return ids_of(get_json("/api/notes?" + query)); }

    test::TestDb* db_ = nullptr;
    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::int64_t user_ = 0;
    std::int64_t demo_user_ = 0;
    std::int64_t demo_note_ = 0;
    std::string token_;
};

// Ids grow with each insert, so among equal times the later note comes first: p2 before p1, and
// the five "same" notes in reverse. With pinned notes ahead of newer ones, the expected list has
// nine notes, and the demo note comes tenth.
TEST_F(NotesRead, KeysetPagingWithEqualTimes) {
    // Pinned first, then newest, then highest id; several notes share a time.
    std::vector<std::int64_t> expected;
    auto p1 = note({.title = "p1", .is_pinned = true}, "2024-01-01 00:00:00");
    auto p2 = note({.title = "p2", .is_pinned = true}, "2024-01-01 00:00:00");
    std::vector<std::int64_t> same;
    for (int i = 0; i < 5; ++i) same.push_back(note({.title = "same"}, "2024-03-03 03:03:03"));
    auto newest = note({.title = "newest"}, "2024-06-01 00:00:00");
    auto oldest = note({.title = "oldest"}, "2023-01-01 00:00:00");
    expected = {p2, p1, newest};
    // Reverse iterators give the descending ids that break the tie on time.
    expected.insert(expected.end(), same.rbegin(), same.rend());
    expected.push_back(oldest);

    EXPECT_EQ(list_ids(""), expected);
    // Small limits make page ends fall between notes of the same time. With limit 2 the pages are
    // p2 p1, newest and the last "same" note, two more, two more, then oldest and the demo note. A
    // cursor that compared only the time would skip or repeat notes here.
    for (int limit : {1, 2, 3, 4}) {
        std::vector<std::int64_t> seen;
        std::string cursor;
        bool demo_seen = false;
        // The bound ends the walk if a cursor fails to advance. At limit 1 the ten notes need ten
        // pages, so 20 is enough.
        for (int page = 0; page < 20; ++page) {
            auto v = get_json("/api/notes?limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&cursor=" + cursor));
            auto ids = ids_of(v, true);
            EXPECT_LE(ids.size(), static_cast<std::size_t>(limit));
            for (auto id : ids) {
                if (id == demo_note_)
                    demo_seen = true;
                else
                    seen.push_back(id);
            }
            // A null next_cursor marks the last page; one that came too early would leave seen
            // shorter than expected.
            if (v.at("next_cursor").is_null()) break;
            cursor = std::string(v.at("next_cursor").as_string());
        }
        EXPECT_EQ(seen, expected) << "limit " << limit;
        EXPECT_TRUE(demo_seen) << "limit " << limit;
    }

    // Exactly a page of notes: no further cursor.
    auto all = get_json("/api/notes?limit=" + std::to_string(expected.size() + 1));
    EXPECT_TRUE(all.at("next_cursor").is_null());
    auto first = get_json("/api/notes?limit=" + std::to_string(expected.size()));
    EXPECT_FALSE(first.at("next_cursor").is_null());

    // limit below 1 pages by one; unreadable cursors list the first page.
    EXPECT_EQ(ids_of(get_json("/api/notes?limit=0"), true).size(), 1u);
    EXPECT_EQ(ids_of(get_json("/api/notes?limit=-5"), true).size(), 1u);
    // Sending cursor at all, even empty, selects the paged object. With no limit that one page
    // holds the whole list, hence the null next_cursor.
    for (std::string bad : {"abc", "", "e30"}) {
        auto v = get_json("/api/notes?cursor=" + bad);
        EXPECT_TRUE(v.is_object()) << bad;
        EXPECT_TRUE(v.at("next_cursor").is_null());
        EXPECT_EQ(ids_of(v), expected) << bad;
    }

    // A cursor with padding and blanks still reads; without limit the rest follows.
    auto page = get_json("/api/notes?limit=3");
    std::string c(page.at("next_cursor").as_string());
    auto rest = get_json("/api/notes?cursor=%20" + c + "%3D%3D%20");
    EXPECT_TRUE(rest.at("next_cursor").is_null());
    EXPECT_EQ(ids_of(rest), std::vector<std::int64_t>(expected.begin() + 3, expected.end()));
}

TEST(NoteCursor, EncodeDecode) {
    db::NoteRow row;
    row.id = 815;
    row.is_pinned = false;
    row.updated_at = make_wall_time(2024, 5, 6, 9, 30, 0);
    std::string c = services::encode_note_cursor(row);
    // The whole text is compared, so a change in the encoding shows here even if
    // decode_note_cursor could still read the result.
    EXPECT_EQ(c, "eyJpIjo4MTUsInAiOjAsInUiOiIyMDI0LTA1LTA2VDA5OjMwOjAwIn0");
    auto d = services::decode_note_cursor(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, 815);
    EXPECT_FALSE(d->pinned);
    EXPECT_EQ(d->updated_at, *row.updated_at);

    // A row without an update time still yields a readable cursor, which decodes to the start of
    // 1970.
    row.updated_at.reset();
    d = services::decode_note_cursor(services::encode_note_cursor(row));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->updated_at, make_wall_time(1970, 1, 1));

    // {"i":1,"p":1.0,"u":""} and {"i":1,"p":1,"u":"x"} are refused.
    EXPECT_FALSE(services::decode_note_cursor("eyJpIjoxLCJwIjoxLjAsInUiOiIifQ"));
    EXPECT_FALSE(services::decode_note_cursor("eyJpIjoxLCJwIjoxLCJ1IjoieCJ9"));
}

// One note for each reason to be hidden: archived, waiting, dropped, trashed. Beside them stand
// plain and processed, the two the default list shows.
TEST_F(NotesRead, FiltersAndQueryRefusals) {
    auto plain = note({.title = "plain"});
    auto archived = note({.title = "archived"});
    exec("UPDATE notes SET archived_at = NOW() WHERE id = ?", archived);
    auto waiting = note({.title = "waiting", .origin = "rss"});
    auto dropped = note({.title = "dropped", .origin = "rss", .process_status = "dropped"});
    auto processed = note({.title = "processed", .read_status = "later", .origin = "rss", .process_status = "done"});
    auto trashed = note({.title = "trashed", .deleted_at = std::string("2024-05-01 10:00:00")});
    (void)trashed;

    auto listed = list_ids("");
    std::set<std::int64_t> def(listed.begin(), listed.end());
    EXPECT_EQ(def, (std::set<std::int64_t>{plain, processed}));
    // archived=true adds archived notes to the normal ones and does not narrow the list to them;
    // the rss notes still waiting or dropped stay hidden.
    auto with_archived = list_ids("archived=true");
    EXPECT_EQ(std::set<std::int64_t>(with_archived.begin(), with_archived.end()),
              (std::set<std::int64_t>{plain, archived, processed}));
    // Here it is the other way round: waiting and dropped appear, the archived note does not. The
    // trashed note is in none of the three lists.
    auto unprocessed = list_ids("include_unprocessed=true");
    EXPECT_EQ(std::set<std::int64_t>(unprocessed.begin(), unprocessed.end()),
              (std::set<std::int64_t>{plain, waiting, dropped, processed}));
    // Filtering by origin does not lift the default hiding: of the three rss notes only the one
    // marked done is listed.
    EXPECT_EQ(list_ids("origin=rss"), std::vector<std::int64_t>{processed});
    EXPECT_EQ(list_ids("read_status=later"), std::vector<std::int64_t>{processed});
    // An empty value counts as no filter, whereas an empty limit is refused further down.
    EXPECT_EQ(list_ids("origin="), list_ids(""));

    // Age: only notes updated within the last day.
    auto fresh = note({.title = "fresh"}, "2000-01-01 00:00:00");
    // NOW() is evaluated by the database, so the test machine's clock plays no part in the days=1
    // check.
    exec("UPDATE notes SET updated_at = NOW() WHERE id = ?", fresh);
    EXPECT_EQ(list_ids("days=1"), std::vector<std::int64_t>{fresh});
    // days=0 switches the age filter off instead of asking for an empty span: the notes dated 2024
    // are still listed.
    EXPECT_EQ(list_ids("days=0").size(), list_ids("").size());
    EXPECT_EQ(list_ids("days=3651").size(), list_ids("").size());

    // Each query is paired with the end of its error text; the prefix is the same for these five.
    // The text is compared in full, so the wording is part of what is checked.
    const std::pair<std::string, std::string> refused[] = {
        {"limit=10&limit=20", "duplicate field `limit`"},
        {"archived=1", "provided string was not `true` or `false`"},
        {"limit=abc", "invalid digit found in string"},
        {"limit=", "cannot parse integer from empty string"},
        {"days=1.5", "invalid digit found in string"},
    };
    for (const auto& [q, why] : refused) {
        auto r = get("/api/notes?" + q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body, "Failed to deserialize query string: " + why);
    }
    // Repeating page is accepted although repeating limit is not.
    EXPECT_EQ(get("/api/notes?page=2&page=3").status, 200);
    EXPECT_EQ(get("/api/notes").status, 200);
    // No authorization header is set, so the request must stop at the sign-in wrapper.
    TestRequest anon("GET", "/api/notes");
    EXPECT_EQ(call(router_, anon).status, 401);
}

// Tags are matched as whole entries of the comma list. The tags 100% and 1000 are there to catch a
// filter that passes the wildcards of SQL LIKE through unescaped.
TEST_F(NotesRead, TagFilterAndAliases) {
    auto ab = note({.title = "ab", .tags = "a,b"});
    auto a_child = note({.title = "a child", .tags = "x,a/x"});
    auto only_b = note({.title = "only b", .tags = "b"});
    auto pct = note({.title = "pct", .tags = "100%"});
    auto near_pct = note({.title = "near pct", .tags = "1000"});
    auto js = note({.title = "js", .tags = "js"});
    auto javascript = note({.title = "javascript", .tags = "JavaScript,web"});
    (void)near_pct;

    auto set_of = [&](const std::string& q) {
        auto v = list_ids(q);
        return std::set<std::int64_t>(v.begin(), v.end());
    };
    // Several tags must be present together: only_b has b but not a, so just ab remains.
    EXPECT_EQ(set_of("tags=a,b"), (std::set<std::int64_t>{ab}));
    // a also finds a/x, the tag nested below it.
    EXPECT_EQ(set_of("tags=a"), (std::set<std::int64_t>{ab, a_child}));
    // %EF%BC%8C is the full-width comma, which separates like the plain one; the query names b
    // twice, once after a blank.
    EXPECT_EQ(set_of("tags=b%EF%BC%8C%20b"), (std::set<std::int64_t>{ab, only_b}));
    // If % worked as a wildcard, the note tagged 1000 would be found as well.
    EXPECT_EQ(set_of("tags=100%25"), (std::set<std::int64_t>{pct}));
    // As a wildcard, the underscore would match the third character of 1000.
    EXPECT_EQ(set_of("tags=10_0"), (std::set<std::int64_t>{}));

    // tag: searches lower-case and follow the user's aliases.
    EXPECT_EQ(set_of("search=tag:js"), (std::set<std::int64_t>{js}));
    // The two aliases point at each other, so following them must end on a loop, and the bare 7 in
    // the array must be passed over.
    exec("INSERT INTO user_settings (user_id, settings) VALUES (?, ?)", user_,
         R"({"tag_aliases":[{"alias":"js","canonical":"javascript"},{"alias":"javascript","canonical":"js"},7]})");
    // The stored tag is spelt JavaScript, so the alias also has to match without regard to case.
    EXPECT_EQ(set_of("search=tag:js"), (std::set<std::int64_t>{js, javascript}));
    // A negated tag excludes its aliases too: both the js and the javascript note drop out,
    // leaving the other five.
    EXPECT_EQ(set_of("search=-tag:js"), (std::set<std::int64_t>{ab, a_child, only_b, pct, near_pct}));
    // A broken settings document lists as if there were no aliases.
    exec("UPDATE user_settings SET settings = '{broken' WHERE user_id = ?", user_);
    EXPECT_EQ(set_of("search=tag:js"), (std::set<std::int64_t>{js}));
}

TEST_F(NotesRead, SearchEndToEnd) {
    auto report = note({.title = "周报 第一周", .content = std::string("本周完成 100%_done")});
    auto draft = note({.title = "周报 草稿", .content = std::string("- [ ] 待办\n@2024-11-05 到期")});
    auto done = note({.title = "杂记", .content = std::string("* [x] 已完成")});
    auto old = note({.title = "旧文", .content = std::string("nothing")}, "2023-06-01 00:00:00");
    // Takes the search text already percent-encoded, with + for a blank.
    auto set_of = [&](const std::string& q) {
        auto v = list_ids("search=" + q);
        return std::set<std::int64_t>(v.begin(), v.end());
    };
    EXPECT_EQ(set_of("%E5%91%A8%E6%8A%A5"), (std::set<std::int64_t>{report, draft}));                 // 周报
    // The words combine: the first must occur, and the one after the minus must not, which removes
    // the draft.
    EXPECT_EQ(set_of("%E5%91%A8%E6%8A%A5+-%E8%8D%89%E7%A8%BF"), (std::set<std::int64_t>{report}));   // 周报 -草稿
    // The per cent sign and the underscore are found as typed in report's content; with x in place
    // of the underscore nothing matches.
    EXPECT_EQ(set_of("100%25_done"), (std::set<std::int64_t>{report}));
    EXPECT_EQ(set_of("100%25xdone"), (std::set<std::int64_t>{}));
    // An open box in draft and a ticked one in done, written with different list marks (- and *),
    // so the search has to know both.
    EXPECT_EQ(set_of("task:todo"), (std::set<std::int64_t>{draft}));
    EXPECT_EQ(set_of("task:done"), (std::set<std::int64_t>{done}));
    // draft holds @2024-11-05 in its text; giving year and month is enough to find it.
    EXPECT_EQ(set_of("due:2024-11"), (std::set<std::int64_t>{draft}));
    // old is the only note here with an update time in 2023.
    EXPECT_EQ(set_of("date:2023"), (std::set<std::int64_t>{old}));
    // A search of blanks only lists the same notes as an empty one.
    EXPECT_EQ(set_of("%20%20"), set_of(""));
}

// The categories nest as A, B, C. A note belongs to one either by the name in its own column
// (in_a, in_c) or by a row in note_categories (linked_b, whose column says Other). The filter must
// combine both routes.
TEST_F(NotesRead, CategorySubtree) {
    auto a = category("A");
    auto b = category("B", a);
    auto c = category("C", b);
    auto other = category("Other");
    (void)other;
    auto in_a = note({.title = "in A", .category = "A"});
    auto in_c = note({.title = "in C", .category = "C"});
    auto linked_b = note({.title = "linked to B", .category = "Other"});
    exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", linked_b, b);
    auto elsewhere = note({.title = "elsewhere", .category = "Other"});

    auto first = list_ids("category=A");
    // in_c sits two levels below A, so looking at direct children alone would miss it.
    EXPECT_EQ(std::set<std::int64_t>(first.begin(), first.end()), (std::set<std::int64_t>{in_a, in_c, linked_b}));
    exec("UPDATE categories SET parent_id = ? WHERE id = ?", c, a);  // a cycle must not loop
    // A subtree walk would also bring in in_a and in_c, as the cycle puts them below B.
    auto v = list_ids("search=%E5%88%86%E7%B1%BB:b");  // 分类:b, case-insensitive, no subtree
    EXPECT_EQ(std::set<std::int64_t>(v.begin(), v.end()), (std::set<std::int64_t>{linked_b}));
    // Another user's category of the same name does not count in the filter.
    auto stranger = db_->insert_user({.username = db_->unique_name("stranger")});
    // The name B now exists for two users. elsewhere is linked to the stranger's one, so finding
    // it under category=B would mean that the lookup went by name without the owner.
    auto sb = category("B", std::nullopt, stranger);
    exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", elsewhere, sb);

    // With A below C the three form a cycle: every subtree holds all three,
    // and the walk ends.
    v = list_ids("category=C");
    EXPECT_EQ(std::set<std::int64_t>(v.begin(), v.end()), (std::set<std::int64_t>{in_a, in_c, linked_b}));
    v = list_ids("category=B");
    EXPECT_EQ(std::set<std::int64_t>(v.begin(), v.end()), (std::set<std::int64_t>{in_a, in_c, linked_b}));
    // An unknown name gives an empty list and does not drop the filter.
    v = list_ids("category=Nobody");
    EXPECT_TRUE(v.empty());

    // The listed note carries its categories and members, keys sorted.
    auto body = get("/api/notes?category=B").body;
    auto parsed = json::parse(body).as_array();
    for (const auto& n : parsed) {
        // Starts empty, so the first key passes; the strict comparison afterwards also rejects a
        // repeated key.
        std::string prev;
        for (const auto& m : n.as_object()) {
            EXPECT_LT(prev, std::string(m.key()));
            prev = std::string(m.key());
        }
    }
}

TEST_F(NotesRead, DemoNotesAndCollaborators) {
    auto mine = note({.title = "mine"});
    // The nickname is what must come back as display_name, not the unique username.
    auto friend_id = db_->insert_user({.username = db_->unique_name("friend"), .nickname = std::string("小明")});
    exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, 'edit', NOW())", mine,
         friend_id);
    auto v = get_json("/api/notes");
    bool demo_found = false;
    for (const auto& n : v.as_array()) {
        auto id = n.at("id").as_int64();
        if (id == demo_note_) {
            demo_found = true;
            // The demo note is marked public for a reader who does not own it, while the reader's
            // own note is not.
            EXPECT_TRUE(n.at("is_public").as_bool());
        } else {
            // This branch expects mine to be the only other note in the list; another one would
            // need its own collaborator to pass.
            EXPECT_FALSE(n.at("is_public").as_bool());
            auto members = n.at("collab_members").as_array();
            // ASSERT, because members[0] is read straight after.
            ASSERT_EQ(members.size(), 1u);
            EXPECT_EQ(members[0].at("display_name").as_string(), "小明");
            EXPECT_EQ(members[0].at("permission").as_string(), "edit");
        }
    }
    // Without this the loop would pass on a list that lacks the demo note.
    EXPECT_TRUE(demo_found);
}

// GET /api/notes writes its answer straight from the notes; it must be the
// generic JSON form's text byte for byte.
TEST_F(NotesRead, DirectListWriterMatchesTheGenericForm) {
    // nullptr leaves properties unset. The others hold number forms that are easy to write
    // differently (-0.0, 1e300, an integer too large for 64 bits), escapes and non-ASCII keys, and
    // texts that are not a JSON object.
    const char* properties[] = {
        nullptr,
        R"({"z":[1,2.5,-0.0,1e300,1E-7,"x\u0001"],"a":{"b":null,"a":true},"big":123456789012345678901234,"f":0.1})",
        R"({"é":"\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","k":[]})",
        "[1,2]",
        "not json",
        "{}",
    };
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < std::size(properties); ++i) {
        // Quotes, a backslash, control characters, U+2028 and a character outside the basic plane
        // each exercise the string escaping.
        test::NewNote n{.title = "标题 \"" + std::to_string(i) + "\" \\ \x01\x1f \u2028 😀"};
        if (properties[i]) n.properties = std::string(properties[i]);
        // Odd notes have their optional columns null, even ones have them filled, so both writers
        // meet each form.
        if (i % 2) {
            n.content = std::nullopt;
            n.category = std::nullopt;
            n.tags = std::nullopt;
            n.is_pinned = std::nullopt;
        } else {
            // The zero byte is appended as a string of its own, because inside the literal it
            // would end the text when converted from a char pointer.
            n.content = std::string("line\nnext\ttab \x7f </script> ") + std::string(1, '\0') + "end";
            n.icon = std::string("📌");
            n.tags = std::string("a,\t,b");
        }
        // Runs from -2 to 3, so negative numbers and zero are written too.
        n.importance = static_cast<int>(i) - 2;
        // Distinct days fix the order. The leading 0 works for up to nine entries in properties; a
        // tenth would give day 010.
        ids.push_back(note(n, "2024-05-0" + std::to_string(i + 1) + " 09:30:00"));
    }
    // This note is archived, so only the archived=true query below shows it. The four backslashes
    // become two in the SQL text and one in the stored URL.
    exec("UPDATE notes SET archived_at = '2024-01-02 03:04:05', collect_folder = '收藏', source_url = 'https://x/?a=1&b=\\\\' "
         "WHERE id = ?",
         ids[2]);
    exec("UPDATE notes SET collect_folder = '' WHERE id = ?", ids[3]);
    auto linked = category("a\"b\\c 类");
    exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", ids[0], linked);
    auto friend_id = db_->insert_user({.username = db_->unique_name("friend"), .nickname = std::string("小\"明")});
    exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, 'edit', NOW())", ids[1],
         friend_id);

    // These go to the services directly and not through the route, so the Chinese text is not
    // percent-encoded. The limit queries cover the paged object, the others the bare array.
    for (std::string q : {"", "limit=2", "limit=3&cursor=", "archived=true", "q=标题", "pinned=false"}) {
        SCOPED_TRACE(q);
        auto in = read_query<services::NoteListQuery>(q);
        // Both forms are produced from unchanged data one after the other, so a difference can
        // only come from how the text is written.
        auto generic = py_json_text(db_->run(services::list_notes_query(*state_, CallerId{user_}, in)), PyJsonStyle::Compact);
        auto direct = http::TextBlocks(db_->run(services::list_notes_blocks(*state_, CallerId{user_}, in))).joined();
        EXPECT_EQ(direct, generic);
        // An empty array is two bytes long; this keeps two empty answers from passing as a match.
        EXPECT_GT(direct.size(), 2u);
    }
    // The route answers with the direct text, which holds the varied parts.
    auto in = read_query<services::NoteListQuery>("");
    auto all = http::TextBlocks(db_->run(services::list_notes_blocks(*state_, CallerId{user_}, in))).joined();
    // Guards against test data that no longer reaches the writers: 1e300 must appear as 1e+300,
    // and the zero byte as an escape.
    for (std::string part : {"\"f\":0.1,", "\"content\":\"\"", "1e+300", "\\u0000end",
                             "\"display_name\":\"小\\\"明\"", "\"properties\":null", "\"collect_folder\":null"})
        EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
    EXPECT_EQ(get("/api/notes").body, http::TextBlocks(db_->run(services::list_notes_blocks(*state_, CallerId{user_}, in))).joined());
}

// Counts are of notes, not of occurrences: x stands twice in t1 and once in t3 and counts 2.
// Blanks and both kinds of comma separate tags. Trashed notes are left out, archived ones kept,
// and the demo note's two tags are included.
TEST_F(NotesRead, TagOverview) {
    note({.title = "t1", .tags = "x, y，z  x"});
    note({.title = "t2", .tags = "Apple,apple,tab"});
    note({.title = "t3", .tags = "x,Abc,ba"});
    auto gone = note({.title = "t4", .tags = "gone"});
    exec("UPDATE notes SET deleted_at = NOW() WHERE id = ?", gone);
    auto arch = note({.title = "t5", .tags = "kept"});
    exec("UPDATE notes SET archived_at = NOW() WHERE id = ?", arch);
    // Higher counts come first, then names in byte order, so Abc and Apple precede apple and the
    // Chinese tag is last.
    EXPECT_EQ(get("/api/notes/tags").body,
              R"({"items":[{"count":2,"name":"x"},{"count":1,"name":"Abc"},{"count":1,"name":"Apple"},)"
              R"({"count":1,"name":"apple"},{"count":1,"name":"ba"},{"count":1,"name":"demo"},{"count":1,"name":"kept"},)"
              R"({"count":1,"name":"tab"},{"count":1,"name":"y"},{"count":1,"name":"z"},{"count":1,"name":"共享"}]})");
    // The filter is trimmed and ignores case: it finds ab inside Abc and tab, but not in ba.
    EXPECT_EQ(get("/api/notes/tags?q=%20AB%20").body,
              R"({"items":[{"count":1,"name":"Abc"},{"count":1,"name":"tab"}]})");
    EXPECT_EQ(get("/api/notes/tags?q=a&q=b").status, 400);
}

// The version has four parts: the number of notes, the latest update time, the sum of the note ids
// and a digest over the categories. A change in what the user can list is meant to show in at
// least one of them.
TEST_F(NotesRead, VersionFingerprint) {
    // A fresh user sees only the demo note: count 1, its time, its id, no categories.
    EXPECT_EQ(get("/api/notes/version").body,
              R"({"version":"1:2000-01-01T00:00:00:)" + std::to_string(demo_note_) + R"(:da39a3ee5e6b4b0d"})");
    auto v = get_json("/api/notes/version");
    auto n = note({.title = "x"}, "2024-05-06 09:30:00");
    // Some columns are set and others left null, so that both forms enter the digest line.
    exec("INSERT INTO categories (user_id, name, color, parent_id, sort_order, kind, config, created_at) "
         "VALUES (?, 'a\"b', NULL, 3, 7, 'folder', 'xyz', NOW())",
         user_);
    auto cid = db_->run(db_->pool().fetch_one<std::int64_t>("SELECT id FROM categories WHERE user_id = ?", user_));
    // The line the digest is fed, checked against an independent SHA-1.
    std::string line = std::to_string(cid) + "|a\"b|Some(3)|None|false|Some(7)|None|None|None|folder|3;";
    // The database computes the hash, so the expected value does not come from the code under
    // test; 16 hex digits are kept.
    auto sha = db_->run(db_->pool().fetch_one<std::string>("SELECT LEFT(SHA1(?), 16)", line));
    v = get_json("/api/notes/version");
    EXPECT_EQ(v.at("version").as_string(),
              "2:2024-05-06T09:30:00:" + std::to_string(demo_note_ + n) + ":" + sha);
    // Trashing keeps parts 1 and 3.
    exec("UPDATE notes SET deleted_at = NOW() WHERE id = ?", n);
    auto after = get_json("/api/notes/version");
    // Only the count is compared: it stays 2 although n now lies in the trash.
    EXPECT_EQ(std::string(after.at("version").as_string()).substr(0, 2), "2:");
}

// Folders and notes share one id space in the graph, with a folder's id negated so that the two
// cannot collide. Nodes and edges are both checked, the edges in their exact order.
TEST_F(NotesRead, LinkGraph) {
    auto folder = category("Folder");
    auto sub = category("Sub", folder);
    // The category name 模板 takes its notes out of the graph: neither t nor this folder may appear
    // among the nodes.
    auto tpl = category("模板");
    // The first text is only a filler; the real contents are written further down, once the ids
    // they link to are known.
    auto a = note({.title = "Plan", .content = std::string("see note://0")}, "2024-05-03 00:00:00");
    auto b = note({.title = "B"}, "2024-05-02 00:00:00");
    auto c = note({.title = "", .content = std::string("x")}, "2024-05-01 00:00:00");
    auto t = note({.title = "Tpl"}, "2024-05-04 00:00:00");
    // Six links, of which one edge remains. b is named by id and by title with blanks, a by title
    // with a label and by id, c only within code, and t is a template note.
    exec("UPDATE notes SET content = ? WHERE id = ?",
         "note://" + std::to_string(b) + " [[Plan|x]] [[ B ]] `note://" + std::to_string(c) + "` note://" +
             std::to_string(a) + " [[Tpl]]",
         a);
    // The link to Plan counts; the one inside the fenced block does not.
    exec("UPDATE notes SET content = ? WHERE id = ?", "[[Plan]]\n```\n[[无标题]]\n```", b);
    exec("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?), (?, ?)", b, sub, t, tpl);
    // Nodes n1 and n2 stand for a and c, joined in both directions, which gives two edges. n3 has
    // a noteId of 3.0, not an integer, so the edge to it must vanish.
    exec("INSERT INTO categories (user_id, name, kind, config, created_at) VALUES (?, 'Canvas', 'canvas', ?, NOW())",
         user_,
         R"({"nodes":[{"id":"n1","type":"note","noteId":)" + std::to_string(a) + R"(},{"id":"n2","type":"note","noteId":)" +
             std::to_string(c) + R"(},{"id":"n3","type":"note","noteId":3.0}],"edges":[{"fromNode":"n1","toNode":"n2"},{"fromNode":"n2","toNode":"n1"},{"fromNode":"n1","toNode":"n3"}]})");
    auto canvas = db_->run(db_->pool().fetch_one<std::int64_t>(
        "SELECT id FROM categories WHERE user_id = ? AND name = 'Canvas'", user_));

    // The answer's own text: edges first, then nodes, folders before notes.
    const auto text = get("/api/notes/graph").body;
    EXPECT_EQ(text.rfind(R"({"edges":[{"source":)" + std::to_string(-folder) + R"(,"target":)" + std::to_string(-sub) +
                             "},",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(R"(],"nodes":[{"category":"Folder","color":"#123456","id":)" + std::to_string(-folder) +
                        R"(,"importance":0,"is_pinned":false,"title":"Folder","type":"folder"},)"),
              std::string::npos)
        << text;
    auto g = get_json("/api/notes/graph");
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    for (const auto& e : g.at("edges").as_array()) edges.emplace_back(e.at("source").as_int64(), e.at("target").as_int64());
    // Nesting, then per note its membership, id links and wiki links, then
    // canvases. a links to b once although both forms are used; its self
    // link, the link in code and the link to the template note are dropped.
    std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {-folder, -sub}, {a, b}, {-sub, b}, {b, a}, {a, c}, {c, a}};
    EXPECT_EQ(edges, expected);
    (void)canvas;

    std::vector<std::int64_t> node_ids;
    for (const auto& n : g.at("nodes").as_array()) node_ids.push_back(n.at("id").as_int64());
    EXPECT_EQ(std::count(node_ids.begin(), node_ids.end(), t), 0);
    EXPECT_EQ(std::count(node_ids.begin(), node_ids.end(), -tpl), 0);
    // The demo account's note belongs to the reader's graph and is there exactly once.
    EXPECT_EQ(std::count(node_ids.begin(), node_ids.end(), demo_note_), 1);
    for (const auto& n : g.at("nodes").as_array()) {
        if (n.at("id").as_int64() == c) {
            // c was created with an empty title, which the node shows as 无标题.
            EXPECT_EQ(json::serialize(n), R"({"category":"默认分类","color":"#6c757d","id":)" + std::to_string(c) +
                                              R"(,"importance":0,"is_pinned":false,"title":"无标题","type":"note"})");
        }
        // b's category comes from its row in note_categories.
        if (n.at("id").as_int64() == b) EXPECT_EQ(n.at("category").as_string(), "Sub");
        if (n.at("id").as_int64() == -folder)
            EXPECT_EQ(json::serialize(n), R"({"category":"Folder","color":"#123456","id":)" + std::to_string(-folder) +
                                              R"(,"importance":0,"is_pinned":false,"title":"Folder","type":"folder"})");
    }
}

// Notes can point at the target by id or by title. Four of the seven do, and they must come back
// newest first; the other three are near misses.
TEST_F(NotesRead, Backlinks) {
    auto target = note({.title = "Plan", .content = std::string("target")});
    auto by_id = note({.title = "by id", .content = std::string("l0\nl1 note://" + std::to_string(target) + ".\nl2\nl3")},
                      "2024-05-06 09:00:00");
    // The target's id followed by a 3 is a different number, so the whole run of digits has to be
    // compared.
    auto longer = note({.title = "longer", .content = std::string("note://" + std::to_string(target) + "3 only")});
    // Both links stand in code, one inline and one fenced, and must not count.
    auto in_code = note({.title = "code", .content = std::string("`[[Plan]]` ```\nnote://" + std::to_string(target) + "\n```")});
    // Two links in the same note give a single item, which reports the first of them.
    auto both = note({.title = "both", .content = std::string("[[Plan|this week]]\nnote://" + std::to_string(target))},
                     "2024-05-05 09:00:00");
    // Title matching is case-sensitive, and a link with a heading part does not count either.
    auto other_case = note({.title = "case", .content = std::string("[[plan]] [[Plan#Goals]]")});
    // Another account's note is reported because it belongs to the demo user. The blank before the
    // brackets is ignored for matching but kept in ref.
    auto demo_link = note({.user_id = demo_user_, .title = "demo link", .content = std::string("[[Plan ]]")},
                          "2024-05-04 09:00:00");
    std::string long_line(300, 'w');
    // Two tabs shrink to one blank, as does the line end with its carriage return, before the
    // length is measured.
    auto wide = note({.title = "wide", .content = "a\t\tb\r\n[[Plan]] " + long_line + "\nc\nd"}, "2024-05-03 09:00:00");
    (void)longer, (void)in_code, (void)other_case;

    auto r = get("/api/notes/" + std::to_string(target) + "/backlinks");
    ASSERT_EQ(r.status, 200) << r.body;
    // Blank runs and the carriage return fold; the window is cut at 240 characters.
    std::string wide_snippet = "…" + std::string("a b [[Plan]] ") + std::string(240 - 13, 'w') + "…";
    EXPECT_EQ(r.body,
              R"({"items":[{"id":)" + std::to_string(by_id) + R"(,"line":1,"ref":"note://)" + std::to_string(target) +
                  R"(","snippet":"…l0 l1 note://)" + std::to_string(target) +
                  R"(. l2…","title":"by id","updated_at":"2024-05-06T09:00:00"},{"id":)" + std::to_string(both) +
                  R"(,"line":0,"ref":"[[Plan|this week]]","snippet":"[[Plan|this week]] note://)" +
                  std::to_string(target) + R"(","title":"both","updated_at":"2024-05-05T09:00:00"},{"id":)" +
                  std::to_string(demo_link) +
                  R"(,"line":0,"ref":"[[Plan ]]","snippet":"[[Plan ]]","title":"demo link","updated_at":"2024-05-04T09:00:00"},{"id":)" +
                  std::to_string(wide) + R"(,"line":1,"ref":"[[Plan]]","snippet":")" + wide_snippet +
                  R"(","title":"wide","updated_at":"2024-05-03T09:00:00"}]})");

    // The demo note is listed for this user, yet asking for its backlinks is answered as not
    // found.
    EXPECT_EQ(get("/api/notes/" + std::to_string(demo_note_) + "/backlinks").status, 404);
    auto bad = get("/api/notes/abc/backlinks");
    EXPECT_EQ(bad.status, 400);
    // An id that is not a number is refused while the path is read, with plain text and not JSON.
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

// The window is the given line and its two neighbours, joined by blanks.
TEST(BacklinkSnippet, Window) {
    using services::backlink_snippet;
    EXPECT_EQ(backlink_snippet("a\nb\nc\nd", 0), "a b…");
    // The leading mark appears whenever the line is not the first, even though the window here
    // starts with the first line.
    EXPECT_EQ(backlink_snippet("a\nb\nc\nd", 1), "…a b c…");
    // No mark follows, as the window reaches the last line.
    EXPECT_EQ(backlink_snippet("a\nb\nc\nd", 2), "…b c d");
    EXPECT_EQ(backlink_snippet("a\nb\nc\nd", 3), "…c d");
    EXPECT_EQ(backlink_snippet("only", 0), "only");
    // The empty line after the break adds neither a blank nor a mark.
    EXPECT_EQ(backlink_snippet("  x \t y  \n", 0), "x y");
}

TEST_F(NotesRead, QuoteCheck) {
    // Blank lines split the text into paragraphs; the one holding only blanks has nothing to
    // compare.
    auto src = note({.title = "源", .content = std::string("第一段 内容在这里。\n\n今天天气很好我们去公园散步\n\n  \n\n最后")});
    auto other_user = db_->insert_user({.username = db_->unique_name("other")});
    // Belongs to another user, so a quote from it must be answered exactly like an id that does
    // not exist.
    auto foreign = note({.user_id = other_user, .title = "别人的"});
    auto post = [&](const std::string& body) {
        TestRequest req("POST", "/api/notes/quote-check");
        req.header("authorization", "Bearer " + token_);
        req.json(body);
        return call(router_, req);
    };
    auto sid = std::to_string(src);
    // The first quote has a line break that the note lacks and still counts as found, so white
    // space is ignored. The blank text at the end is also ok.
    auto r = post(R"({"items":[{"id":)" + sid + R"(,"text":"内容在\n这里"},{"id":)" + sid +
                  R"(,"text":"今天天气不错我们去公园跑步"},{"id":)" + sid + R"(,"text":"完全无关的一句话而已"},{"id":)" +
                  std::to_string(foreign) + R"(,"text":"x"},{"id":0},{"id":)" + sid + R"(,"text":"  "}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string meta = R"("title":"源","updated_at":"2024-05-06T09:30:00")";
    // The scores are twice the matching characters over both lengths. The second quote shares 10
    // of 13 characters with a paragraph of 13: 20/26 = 0.769. The third shares one of 10 with the
    // first paragraph, 9 long without its blank: 2/19 = 0.105, too little to offer as new_text.
    EXPECT_EQ(r.body, R"({"items":[{"status":"ok",)" + meta +
                          R"(},{"new_text":"今天天气很好我们去公园散步","similarity":0.769,"status":"changed",)" + meta +
                          R"(},{"new_text":null,"similarity":0.105,"status":"lost",)" + meta +
                          R"(},{"status":"missing"},{"status":"missing"},{"status":"ok",)" + meta + "}]}");

    // An empty note has no paragraph to compare.
    auto empty = note({.title = "空", .content = std::nullopt});
    EXPECT_EQ(post(R"({"items":[{"id":)" + std::to_string(empty) + R"(,"text":"abc"}]})").body,
              R"({"items":[{"new_text":null,"similarity":0.0,"status":"lost","title":"空","updated_at":"2024-05-06T09:30:00"}]})");

    EXPECT_EQ(post(R"({"items":[]})").body, R"({"detail":"items 需包含 1~50 个条目"})");
    std::string many = R"({"items":[)";
    // 51 entries, one more than the message above allows.
    for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + "{}";
    EXPECT_EQ(post(many + "]}").status, 422);
    // One character over the limit.
    std::string big(20001, 'x');
    EXPECT_EQ(post(R"({"items":[{"id":1,"text":")" + big + "\"}]}").body, R"({"detail":"引用文本不能超过 20000 字符"})");
    // 20,000 characters of three bytes each are accepted, so the limit counts characters and not
    // bytes.
    std::string cjk;
    for (int i = 0; i < 20000; ++i) cjk += "字";
    EXPECT_EQ(post(R"({"items":[{"id":1,"text":")" + cjk + "\"}]}").status, 200);
    // A null id makes the request invalid, while id 0 above was only reported as missing.
    EXPECT_EQ(post(R"({"items":[{"id":null}]})").status, 422);
}

// Explains the very statement the listing runs. The fixture's demo account exists, so the
// statement covers two owners here.
TEST_F(NotesRead, ListingPlanUsesIndex) {
    // Without a demonstration account in the owner set the list is one
    // ordered index range; with it, a range per owner. Never a full scan.
    services::NoteListQuery q;
    q.limit = 20;
    auto st = db_->run(services::build_note_list_statement(*state_, CallerId{user_}, q));
    // The placeholders stay in the explained text, so the statement's own parameters have to go
    // along.
    auto plan = db_->run(db_->pool().fetch_all<db::Row>("EXPLAIN " + st.query.sql, st.query.params));
    ASSERT_FALSE(plan.empty());
    for (const auto& row : plan) {
        // The merge of the owners' pages reads only what the owners' reads gave.
        if (row.get<std::optional<std::string>>("table").value_or("").starts_with("<union")) continue;
        // ALL is the access type of a full table scan.
        EXPECT_NE(row.get<std::optional<std::string>>("type").value_or(""), "ALL");
        EXPECT_TRUE(row.get<std::optional<std::string>>("key").has_value());
    }
}

// Every "table" of an ANALYZE FORMAT=JSON plan.
void collect_plan_tables(const json::value& v, std::vector<json::object>& out) {
    if (v.is_array()) {
        for (const auto& x : v.as_array()) collect_plan_tables(x, out);
    } else if (v.is_object()) {
        for (const auto& [k, x] : v.as_object()) {
            // A table found is copied and then searched too, because subqueries and unions nest
            // further tables inside it.
            if (k == "table" && x.is_object()) out.push_back(x.as_object());
            collect_plan_tables(x, out);
        }
    }
}

// seq_1_to_3000 is MariaDB's built-in sequence table. Every hundredth note is pinned, 30 in all,
// and the whole-number division by 3 gives neighbours such as 3, 4 and 5 the same minute.
TEST_F(NotesRead, DeepCursorPagesReadOnlyThePage) {
    // 3,000 notes, some pinned, three to an update time. A page 2,000 deep
    // reads the page's rows from the list index, starting at the cursor:
    // with the demonstration account's notes in the list, and without it.
    exec("INSERT INTO notes (user_id, title, content, is_pinned, created_at, updated_at) SELECT ?, CONCAT('n', seq), "
         "'x', seq % 100 = 0, '2024-01-01', '2024-06-01 00:00:00' - INTERVAL (seq DIV 3) MINUTE FROM seq_1_to_3000",
         user_);
    // Refreshes the table statistics after the bulk insert, so the optimizer chooses its plan from
    // the present row counts.
    exec("ANALYZE TABLE notes");
    // The order matters: the second round overwrites the cached demo account and nothing puts it
    // back.
    for (bool with_demo : {true, false}) {
        SCOPED_TRACE(with_demo ? "with the demonstration account" : "one owner");
        if (!with_demo) {
            // The cache entry is replaced under its mutex by one that holds no user and stays
            // valid for an hour, so the listing sees a single owner although the account is still
            // in the database.
            std::unique_lock lock(state_->accounts->demo_user_mutex);
            state_->accounts->demo_user = {AppState::Steady::now() + std::chrono::hours(1), std::nullopt};
        }
        auto owners = with_demo ? std::vector<std::int64_t>{user_, demo_user_} : std::vector<std::int64_t>{user_};
        db::Params params(owners.begin(), owners.end());
        // The reference order comes from one plain query without cursor or limit, so it is
        // independent of the statement being tested.
        auto order = db_->run(db_->pool().fetch_all<db::NoteRow>(
            "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id IN (" +
                std::string(with_demo ? "?, ?" : "?") +
                ") AND deleted_at IS NULL ORDER BY is_pinned DESC, updated_at DESC, id DESC",
            std::move(params)));
        // Makes order[1999] and the 20 rows after it valid to read, and leaves more behind them
        // for a further page.
        ASSERT_GT(order.size(), 2100u);
        // The cursor names the 2,000th row, so the page must begin with order[2000].
        auto cursor = services::encode_note_cursor(order[1999]);

        services::NoteListQuery q;
        q.limit = 20;
        q.cursor = cursor;
        auto st = db_->run(services::build_note_list_statement(*state_, CallerId{user_}, q));
        // ANALYZE runs the statement and reports the rows really read, where EXPLAIN would give
        // estimates.
        auto analyzed = db_->run(db_->pool().fetch_one<std::string>("ANALYZE FORMAT=JSON " + st.query.sql, st.query.params));
        std::vector<json::object> tables;
        collect_plan_tables(json::parse(analyzed), tables);
        bool ranged = false;
        for (const auto& t : tables) {
            if (t.at("table_name").as_string() != "notes") continue;
            // 20 rows for the page and one beyond it. Walking to the cursor from the start of the
            // list would read about 2,000.
            EXPECT_LE(t.at("r_rows").to_number<double>(), 21.0) << analyzed;
            // One range read on the list index is enough; other reads of notes in the plan may use
            // another access type.
            ranged = ranged || (t.at("access_type").as_string() == "range" && t.at("key").as_string() == "idx_notes_user_list");
        }
        EXPECT_TRUE(ranged) << analyzed;

        auto page = get_json("/api/notes?limit=20&cursor=" + cursor);
        std::vector<std::int64_t> want;
        for (std::size_t i = 2000; i < 2020; ++i) want.push_back(order[i].id);
        // The demo note is kept because order was built from the same owners.
        EXPECT_EQ(ids_of(page, true), want);
        EXPECT_FALSE(page.at("next_cursor").is_null());
    }
}

}  // namespace
}  // namespace pagelark
