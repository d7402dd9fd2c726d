// Collaborators, invitation links and the collaboration overviews.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <latch>
#include <thread>
#include <vector>

#include "error.hpp"
#include "routers/collab.hpp"
#include "secret_settings.hpp"
#include "services/notes/note_settings.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_peers.hpp"
#include "services/collab/collaborators.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;

// Carries the username next to the base user's data, because invitations are addressed by username
// and the expected JSON repeats it. A bare User{} stands for a caller who is not logged in:
// listing collaborators with it gives 401.
struct User : TestUser {
    std::string username;
};

// Built on the first call and then shared by the tests, so rate-limit counts and hub rooms outlive
// a single test. That is why tests create fresh users and why rooms joined by hand are removed
// again. The pointer is never deleted, which avoids teardown at process exit.
TestApp& app() {
    static TestApp* a = [] {
        Config config;
        config.secret->secret_key = "collab-routes-secret";
        return new TestApp(build_test_app(std::move(config), {routers::collab_router}));
    }();
    return *a;
}

// Without an explicit username a unique one is generated, so repeated calls do not collide. The
// user is made with the secret of app(), so another app instance accepts it only if it is
// configured with the same secret.
User new_user(std::optional<std::string> nickname = std::nullopt, std::optional<std::string> username = std::nullopt) {
    User u;
    u.username = username ? *username : test_db().unique_name("cr");
    // Assigning through the base reference replaces only the TestUser part; the username set one
    // line earlier stays in place.
    static_cast<TestUser&>(u) = make_test_user(app().state->config.secret->secret_key,
                                               {.username = u.username, .nickname = std::move(nickname)});
    return u;
}

TestResponse send(std::string method, std::string target, const User& as, std::optional<std::string> body = {}) {
    return app().send(std::move(method), std::move(target), as, std::move(body));
}

// The SQL goes through without bound parameters, so callers append only numeric ids. The query has
// to yield one integer, as COUNT(*) does.
std::int64_t scalar(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

// Flattens the user's notifications, oldest first, to one "type|title|body|link" line each, with
// "-" for a null body or link. A user without notifications gives the empty string, so one
// comparison checks count, order and content together.
std::string notifications_of(const User& u) {
    auto rows = test_db().run(test_db().pool().fetch_all<std::tuple<std::string, std::string, std::optional<std::string>,
                                                                     std::optional<std::string>>>(
        "SELECT `type`, title, body, link FROM notifications WHERE user_id = ? ORDER BY id", u.id));
    std::string out;
    for (auto& [type, title, body, link] : rows)
        out += type + "|" + title + "|" + body.value_or("-") + "|" + link.value_or("-") + "\n";
    return out;
}

// The tail is appended as it is, so it needs its own leading slash. Note 7 with the default tail
// gives "/api/notes/7/collaborators".
std::string path(std::int64_t note, std::string_view tail = "/collaborators") {
    return "/api/notes/" + std::to_string(note) + std::string(tail);
}

// Writes the row directly instead of calling the route: no notification is made, no rate limit is
// used up and no member cap is checked. Tests rely on this to fill a note to 49 or 50 members and
// to find empty notification lists afterwards.
void add_member(std::int64_t note, const User& u, std::string_view perm) {
    test_db().run(test_db().pool().execute(
        "INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, ?, NOW())", note,
        u.id, perm));
}

class CollabRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The database requirement comes before app(), so the shared app is first built only once
        // that check has been passed.
        PAGELARK_REQUIRE_TEST_DB();
        app();
    }
};

TEST_F(CollabRoutes, InviteListAndRefusals) {
    auto owner = new_user(std::string("Owner"));
    auto bob = new_user(std::string("鲍勃"));
    auto stranger = new_user();
    auto note = test_db().insert_note({.user_id = owner.id, .title = "计划"});
    // The identifier is padded with two spaces in front and a space plus U+3000 behind. The raw
    // literal leaves the escape for the JSON parser to decode, and the 201 shows that both kinds
    // of space are trimmed. With no permission sent, "view" is used.
    auto r = send("POST", path(note), owner, R"({"identifier":"  )" + bob.username + R"( \u3000"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto item = json::parse(r.body).as_object();
    // The whole body is compared, which pins field order as well as values. Only created_at is
    // copied from the answer, since it depends on the clock.
    EXPECT_EQ(r.body, R"({"note_id":)" + std::to_string(note) + R"(,"user_id":)" + std::to_string(bob.id) +
                          R"(,"username":")" + bob.username + R"(","nickname":"鲍勃","display_name":"鲍勃","permission":"view","created_at":")" +
                          std::string(item.at("created_at").as_string()) + R"("})");
    EXPECT_EQ(notifications_of(bob), "collab_invite|邀请你协作《计划》|只读|shared\n");

    // A member with mere view permission may read the list; is_owner tells such a caller apart
    // from the owner.
    auto listed = send("GET", path(note), bob);
    ASSERT_EQ(listed.status, 200);
    auto l = json::parse(listed.body).as_object();
    EXPECT_FALSE(l.at("is_owner").as_bool());
    EXPECT_TRUE(listed.body.starts_with(R"({"is_owner":false,"items":[{"created_at":")"));
    EXPECT_EQ(l.at("items").as_array().size(), 1u);
    auto deleted = test_db().insert_note({.user_id = owner.id, .deleted_at = std::string("2024-01-01 00:00:00")});
    // A non-member, an unknown id and a deleted note asked for by its own owner get the same 404,
    // so the answer does not reveal which case applies. The explicit pair in the first element
    // gives the list its type; the others can then be plain braces.
    for (const auto& [who, note_id] : {std::pair{stranger, note}, {owner, std::int64_t{999999999}}, {owner, deleted}}) {
        auto nf = send("GET", path(note_id), who);
        EXPECT_EQ(nf.status, 404);
        EXPECT_EQ(nf.body, R"({"detail":"笔记未找到"})");
    }

    // The rows also pin the order of checks: a stranger with a bad permission gets 422, and only a
    // well-formed request reaches the note lookup and its 404. The long Chinese identifier is
    // exactly 32 characters but 96 bytes; it passes the length check and fails at the user lookup,
    // so the limit counts characters. The nickname "Owner" finds the owner too, which gives the
    // self-invitation refusal.
    struct Case {
        const User* as;
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {&owner, R"({"identifier":"   "})", 422, "identifier 长度需在 1~32 字符之间"},
        {&owner, R"({"identifier":")" + std::string(33, 'x') + R"("})", 422,
         "identifier 长度需在 1~32 字符之间"},
        {&owner, R"({"identifier":"x","permission":"View"})", 422, "permission 仅支持 view / comment / edit"},
        {&stranger, R"({"identifier":"x","permission":"edit "})", 422, "permission 仅支持 view / comment / edit"},
        {&stranger, R"({"identifier":"x"})", 404, "笔记未找到"},
        {&owner, R"({"identifier":"无此用户一二三四五六七八九十一二三四五六七八九十一二三四五六七八"})", 404,
         "用户不存在，请检查用户名或昵称"},
        {&owner, R"({"identifier":"Owner"})", 409, "这篇笔记本来就属于你，无需邀请自己"},
        {&owner, R"({"identifier":")" + bob.username + R"("})", 409, "该用户已在协作成员中"},
    };
    // The last row depends on bob's successful invitation at the start of the test; without it he
    // would be admitted instead of refused as a duplicate.
    for (const auto& c : cases) {
        auto res = send("POST", path(note), *c.as, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(json::parse(res.body).at("detail").as_string(), c.detail) << c.body;
    }

    // At 50 members the invitation is refused.
    auto full = test_db().insert_note({.user_id = owner.id});
    // The members are inserted directly because 50 invitations by one owner would run into the
    // limit of 30 before reaching the cap.
    for (int i = 0; i < 50; ++i) add_member(full, new_user(), "view");
    auto refused = send("POST", path(full), owner, R"({"identifier":")" + bob.username + R"("})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"协作成员已达上限（50 人），无法继续邀请"})");
}

TEST_F(CollabRoutes, AUserNameOutranksAnotherUsersNickname) {
    auto owner = new_user();
    auto name = test_db().unique_name("dup");
    // Giving the nickname holder the lower id makes the test decisive: a lookup that matched
    // either column and took the first row by id would return this user, while the expected answer
    // is by_name.
    auto by_nick = new_user(name);  // created first: the lower id
    auto by_name = new_user(std::nullopt, name);
    auto note = test_db().insert_note({.user_id = owner.id});
    auto r = send("POST", path(note), owner, R"({"identifier":")" + name + R"(","permission":"edit"})");
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(json::parse(r.body).at("user_id").as_int64(), by_name.id);
    (void)by_nick;
}

TEST_F(CollabRoutes, InvitationsAreRateLimited) {
    auto owner = new_user();
    auto note = test_db().insert_note({.user_id = owner.id});
    // Refused requests count as well: thirty empty identifiers each get 422 and the thirty-first
    // gets 429, so the limiter runs before the identifier is checked. The owner is new, so no
    // earlier test has used up part of the allowance.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(send("POST", path(note), owner, R"({"identifier":""})").status, 422);
    EXPECT_EQ(send("POST", path(note), owner, R"({"identifier":""})").status, 429);
}

TEST_F(CollabRoutes, PermissionChangesAndRemovals) {
    auto owner = new_user();
    auto bob = new_user();
    auto carol = new_user();
    auto note = test_db().insert_note({.user_id = owner.id, .title = std::string(200, 't')});
    add_member(note, bob, "view");
    add_member(note, carol, "edit");
    auto bob_path = path(note, "/collaborators/") + std::to_string(bob.id);
    // Setting the permission bob already has succeeds but sends him nothing; only a real change
    // creates the notification read below.
    auto same = send("PATCH", bob_path, owner, R"({"permission":"view"})");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(notifications_of(bob), "");
    auto changed = send("PATCH", bob_path, owner, R"({"permission":"comment"})");
    ASSERT_EQ(changed.status, 200);
    EXPECT_TRUE(changed.body.starts_with(R"({"note_id":)" + std::to_string(note) + R"(,"user_id":)" +
                                         std::to_string(bob.id) + R"(,"username":")"));
    EXPECT_NE(changed.body.find(R"("permission":"comment","created_at":")"), std::string::npos);
    // The three opening characters and 157 of the 200 t's make up the 160. In UTF-8 those three
    // take 9 bytes, so the cut is made by characters and not by bytes.
    auto title = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT title FROM notifications WHERE user_id = ? AND `type` = 'collab_perm'", bob.id));
    EXPECT_EQ(title, "你在《" + std::string(157, 't'));  // cut to 160 characters

    // Carol's edit permission covers the note's text but not its members, so changing or removing
    // bob gives her the same 404 as a missing note. The owner has no row among the collaborators,
    // hence the 404s for the owner's own id. Removing oneself is allowed and answers with a
    // different message from removal by the owner.
    struct Case {
        std::string method, target;
        const User* as;
        std::optional<std::string> body;
        int status;
        std::string answer;
    } cases[] = {
        {"PATCH", bob_path, &owner, R"({"permission":"owner"})", 422, R"({"detail":"permission 仅支持 view / comment / edit"})"},
        {"PATCH", bob_path, &carol, R"({"permission":"edit"})", 404, R"({"detail":"笔记未找到"})"},
        {"PATCH", path(note, "/collaborators/") + std::to_string(owner.id), &owner, R"({"permission":"edit"})", 404,
         R"({"detail":"该用户不在协作成员中"})"},
        {"DELETE", bob_path, &carol, std::nullopt, 404, R"({"detail":"笔记未找到"})"},
        {"DELETE", path(note, "/collaborators/") + std::to_string(owner.id), &owner, std::nullopt, 404,
         R"({"detail":"协作成员不存在"})"},
        {"DELETE", bob_path, &owner, std::nullopt, 200, R"({"message":"已移除协作成员"})"},
        {"DELETE", path(note, "/collaborators/") + std::to_string(carol.id), &carol, std::nullopt, 200,
         R"({"message":"已退出协作"})"},
    };
    // Row order matters: the refusals run while both members are still present, and the last two
    // rows then delete them, leaving no collaborator rows.
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, *c.as, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM note_collaborators WHERE note_id = " + std::to_string(note)), 0);
    // Bob, removed by the owner, is notified once; carol, who left by herself, gets nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE `type` = 'collab_removed' AND user_id = " +
                     std::to_string(bob.id)),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE user_id = " + std::to_string(carol.id)), 0);
    EXPECT_EQ(send("GET", path(note), User{}).status, 401);
}

TEST_F(CollabRoutes, InvitationLinks) {
    // The owner has no nickname, so the link information falls back on the username, keeping its
    // first three and last four characters: "139****5678".
    auto owner = new_user(std::nullopt, std::string("13912345678"));  // shown masked
    auto joiner = new_user(std::string("小明"));
    auto member = new_user();
    auto note = test_db().insert_note({.user_id = owner.id, .title = "共享"});
    add_member(note, member, "edit");
    auto link_path = path(note, "/collab-invite-link");
    // A note without a usable link answers 200-style with the bare JSON value null, not with an
    // error object.
    EXPECT_EQ(send("GET", link_path, owner).body, "null");
    // These values lie just outside the range on either side; the upper bound 8760 itself is
    // accepted further down.
    for (const char* body : {R"({"expires_in_hours":0})", R"({"expires_in_hours":8761})"}) {
        auto r = send("POST", link_path, owner, body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":"expires_in_hours 需在 1~8760 之间"})");
    }
    // The permission is validated before the right to manage the note: this member gets 422 for a
    // bad value and 404 for a valid request, although the membership allows editing.
    EXPECT_EQ(send("POST", link_path, member, R"({"permission":"bad"})").status, 422);
    EXPECT_EQ(send("POST", link_path, member, "{}").status, 404);
    auto made = send("POST", link_path, owner, R"({"permission":"comment"})");
    ASSERT_EQ(made.status, 201);
    auto link = json::parse(made.body).as_object();
    auto token = std::string(link.at("token").as_string());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(link.at("expires_at").is_null());
    EXPECT_EQ(made.body, R"({"created_at":")" + std::string(link.at("created_at").as_string()) +
                             R"(","expires_at":null,"note_id":)" + std::to_string(note) +
                             R"(,"permission":"comment","token":")" + token + R"(","use_count":0})");
    // While a link is live, another POST returns it unchanged: the requested "edit" and the expiry
    // are ignored, and the body equals the first answer byte for byte.
    auto again = send("POST", link_path, owner, R"({"permission":"edit","expires_in_hours":8760})");
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.body, made.body);
    EXPECT_EQ(send("GET", link_path, owner).body, made.body);

    auto info = send("GET", "/api/collab/invite/" + token, joiner);
    EXPECT_EQ(info.body, R"({"note_title":"共享","owner_name":"139****5678","permission":"comment","reason":null,"valid":true})");

    // Joining takes its permission from the link, and the four calls below differ only in who is
    // asking.
    auto join = [&](const User& u) { return send("POST", "/api/collab/invite/" + token + "/join", u); };
    EXPECT_EQ(join(joiner).body, R"({"note_id":)" + std::to_string(note) + R"(,"permission":"comment","title":"共享"})");
    // Joining twice gives the same answer and adds nothing. An existing member keeps "edit"
    // instead of dropping to the link's "comment", and the owner is reported as "owner".
    EXPECT_EQ(join(joiner).body, R"({"note_id":)" + std::to_string(note) + R"(,"permission":"comment","title":"共享"})");
    EXPECT_EQ(join(member).body, R"({"note_id":)" + std::to_string(note) + R"(,"permission":"edit","title":"共享"})");
    EXPECT_EQ(join(owner).body, R"({"note_id":)" + std::to_string(note) + R"(,"permission":"owner","title":"共享"})");
    // Of the four joins only the first added a member, so the use count is 1 and the owner has a
    // single notification.
    EXPECT_EQ(json::parse(send("GET", link_path, owner).body).at("use_count").as_int64(), 1);
    EXPECT_EQ(notifications_of(owner), "collab_join|小明 通过邀请链接加入了《共享》的协作|可评论|shared:mine\n");

    EXPECT_EQ(send("DELETE", link_path, owner).body, R"({"message":"已撤销邀请链接"})");
    EXPECT_EQ(send("DELETE", link_path, owner).body, R"({"detail":"没有有效的邀请链接"})");
    // A revoked link can still be looked up and names its reason, whereas a token that was never
    // issued gives "invalid" with empty fields.
    EXPECT_EQ(json::parse(send("GET", "/api/collab/invite/" + token, joiner).body).at("reason").as_string(), "revoked");
    EXPECT_EQ(join(new_user()).body, R"({"detail":"邀请链接已失效"})");
    // Looking up an invitation needs no login, as User{} shows.
    EXPECT_EQ(send("GET", "/api/collab/invite/nothing", User{}).body,
              R"({"note_title":"","owner_name":"","permission":"","reason":"invalid","valid":false})");
    // The joiner is a member by now and is refused all the same, so the link's state is checked
    // before membership.
    EXPECT_EQ(join(joiner).body, R"({"detail":"邀请链接已失效"})");
    EXPECT_EQ(send("POST", "/api/collab/invite/nothing/join", joiner).body, R"({"detail":"邀请链接无效"})");

    // An expired link answers "expired"; revoking it still works.
    auto other = test_db().insert_note({.user_id = owner.id});
    ASSERT_EQ(send("POST", path(other, "/collab-invite-link"), owner, R"({"expires_in_hours":1})").status, 201);
    // One hour is the shortest lifetime the route accepts, so the expiry is moved into the past in
    // the table instead of waiting for it.
    test_db().run(test_db().pool().execute(
        "UPDATE collab_invite_links SET expires_at = NOW() - INTERVAL 1 SECOND WHERE note_id = ?", other));
    EXPECT_EQ(send("GET", path(other, "/collab-invite-link"), owner).body, "null");
    // The route now answers null for this note, so the token has to be read from the table.
    auto old_token = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT token FROM collab_invite_links WHERE note_id = ?", other));
    EXPECT_EQ(json::parse(send("GET", "/api/collab/invite/" + old_token, joiner).body).at("reason").as_string(), "expired");
    EXPECT_EQ(send("DELETE", path(other, "/collab-invite-link"), owner).status, 200);

    // Joining is limited to 20 a window, unknown tokens included.
    auto eager = new_user();
    // The answers to the first twenty calls are ignored; what matters is that the twenty-first is
    // refused with 429.
    for (int i = 0; i < 20; ++i) send("POST", "/api/collab/invite/none/join", eager);
    EXPECT_EQ(send("POST", "/api/collab/invite/none/join", eager).status, 429);
}

TEST_F(CollabRoutes, Overviews) {
    auto owner = new_user(std::string("作者"));
    auto me = new_user();
    auto peer = new_user(std::string("同伴"));
    // The content mixes markup to exercise the summary: heading and bold marks go, the link keeps
    // its text, and the image and inline code vanish, leaving "标题 粗体 链接".
    auto open_note = test_db().insert_note(
        {.user_id = owner.id, .title = "Weekly PLAN", .content = std::string("# 标题\n**粗体** [链接](http://x) ![图](y.png) `code`"),
         .icon = std::string("📝")});
    auto locked = test_db().insert_note({.user_id = owner.id, .title = "秘密", .content = std::string("机密内容"), .is_locked = true});
    add_member(open_note, me, "edit");
    add_member(open_note, peer, "view");
    add_member(locked, me, "view");
    auto r = send("GET", "/api/collab/shared-with-me", me);
    ASSERT_EQ(r.status, 200);
    auto items = json::parse(r.body).at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    // Items are told apart by note id, so the test does not depend on their order. For the locked
    // note both the summary and the member list come back empty. For the open note the list holds
    // only the peer, since the caller is left out.
    for (const auto& it : items) {
        if (it.at("note_id").as_int64() == locked) {
            EXPECT_EQ(it.at("summary").as_string(), "");
            EXPECT_EQ(json::serialize(it.at("members")), "[]");
        } else {
            EXPECT_EQ(it.at("summary").as_string(), "标题 粗体 链接");
            EXPECT_EQ(json::serialize(it.at("members")),
                      R"([{"display_name":"同伴","permission":"view","user_id":)" + std::to_string(peer.id) + "}]");
            EXPECT_EQ(it.at("owner_name").as_string(), "作者");
            EXPECT_EQ(it.at("permission").as_string(), "edit");
        }
    }
    EXPECT_NE(r.body.find(R"({"icon":"📝","members":)"), std::string::npos);
    // The query decodes to " plan " and still finds "Weekly PLAN", so it is trimmed and matched
    // without regard to case.
    auto filtered = json::parse(send("GET", "/api/collab/shared-with-me?q=%20plan%20", me).body).at("items").as_array();
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].at("note_id").as_int64(), open_note);
    // The searched word occurs only in the locked note's content, and the search must not give
    // that away by returning the note.
    EXPECT_EQ(json::parse(send("GET", "/api/collab/shared-with-me?q=机密", me).body).at("items").as_array().size(), 0u);
    EXPECT_EQ(send("GET", "/api/collab/shared-with-me", owner).body, R"({"items":[]})");

    // The locked note is listed for its owner too, so both notes are expected here.
    auto mine = json::parse(send("GET", "/api/collab/my-shared", owner).body).at("items").as_array();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(send("GET", "/api/collab/my-shared", me).body, R"({"items":[]})");

    // Online: only note rooms the caller may open.
    auto& hub = *app().state->collab_hub;
    EXPECT_EQ(send("GET", "/api/collab/online", me).body, R"({"items":[]})");
    // Peers are put straight into the hub that the route reads. Of the three rooms, one belongs to
    // a note shared with the caller, one has a key without a numeric id, and one belongs to a note
    // the caller cannot open; only the first may appear.
    auto p1 = services::join_room(hub, services::note_room_key(NoteId{open_note}), "c1", CallerId{peer.id}, "同伴", std::nullopt, "view");
    auto p2 = services::join_room(hub, "note:abc", "c2", CallerId{peer.id}, "x", std::nullopt, "view");
    auto stranger_note = test_db().insert_note({.user_id = peer.id});
    auto p3 = services::join_room(hub, services::note_room_key(NoteId{stranger_note}), "c3", CallerId{peer.id}, "x", std::nullopt, "owner");
    EXPECT_EQ(send("GET", "/api/collab/online", me).body, R"({"items":[{"note_id":)" + std::to_string(open_note) +
                                                            R"(,"peers":[{"name":"同伴","permission":"view","user_id":)" +
                                                            std::to_string(peer.id) + "}]}]}");
    // The hub belongs to the shared app, so peers left behind would still be online for later
    // tests.
    for (auto [key, id] : {std::pair{services::note_room_key(NoteId{open_note}), "c1"}, {std::string("note:abc"), "c2"},
                           {services::note_room_key(NoteId{stranger_note}), "c3"}})
        services::remove_peer(hub, key, id, std::nullopt);
}

TEST_F(CollabRoutes, OverviewWholeAnswers) {
    auto owner = new_user(std::string("主人"));
    auto me = new_user(std::string("成员"));
    auto note = test_db().insert_note(
        {.user_id = owner.id, .title = "全文", .content = std::string("正文 **粗**"), .icon = std::string("★")});
    add_member(note, me, "comment");
    // A fixed update time allows the complete body to be compared; it comes back in the form with
    // a "T" between date and time.
    test_db().run(test_db().pool().execute("UPDATE notes SET updated_at = '2026-02-03 04:05:06' WHERE id = ?", note));
    auto n = std::to_string(note), o = std::to_string(owner.id), m = std::to_string(me.id);
    // The members list is empty because the only member is the caller. The owner's overview of the
    // same note, checked next, lists that member and has no owner fields.
    EXPECT_EQ(send("GET", "/api/collab/shared-with-me", me).body,
              R"({"items":[{"icon":"★","members":[],"note_id":)" + n + R"(,"owner_id":)" + o +
                  R"(,"owner_name":"主人","permission":"comment","summary":"正文 粗","title":"全文",)"
                  R"("updated_at":"2026-02-03T04:05:06"}]})");
    EXPECT_EQ(send("GET", "/api/collab/my-shared", owner).body,
              R"({"items":[{"icon":"★","members":[{"display_name":"成员","permission":"comment","user_id":)" + m +
                  R"(}],"note_id":)" + n + R"(,"summary":"正文 粗","title":"全文","updated_at":"2026-02-03T04:05:06"}]})");
}

// Arrivals at once at 49 members, by the owner's invitations and by an
// invitation link: one of them makes the 50th member, the rest get the cap's
// refusal.
TEST_F(CollabRoutes, ArrivalsAtOnceKeepTheCap) {
    // The two ways in differ in their success status and in the wording of the refusal, so each
    // row carries its own.
    struct Way {
        std::string name;
        int admitted;
        std::string refusal;
    } ways[] = {
        {"invite", 201, R"({"detail":"协作成员已达上限（50 人），无法继续邀请"})"},
        {"link", 200, R"({"detail":"协作成员已达上限（50 人）"})"},
    };
    for (const auto& way : ways) {
        auto owner = new_user();
        auto note = test_db().insert_note({.user_id = owner.id});
        for (int i = 0; i < 49; ++i) add_member(note, new_user(), "view");
        std::string token;
        if (way.name == "link") {
            auto made = send("POST", path(note, "/collab-invite-link"), owner, "{}");
            ASSERT_EQ(made.status, 201) << made.body;
            token = std::string(json::parse(made.body).at("token").as_string());
        }
        std::vector<User> comers;
        // The users are created before any thread starts, so the threads compete only with their
        // requests. Sixteen invitations by one owner also stay below the limit of 30.
        for (int i = 0; i < 16; ++i) comers.push_back(new_user());
        // Sized in advance so that each thread writes only its own element; no lock is needed and
        // no reallocation can move the elements.
        std::vector<TestResponse> answers(comers.size());
        std::latch start(static_cast<std::ptrdiff_t>(comers.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < comers.size(); ++i)
            threads.emplace_back([&, i] {
                // Each thread waits here until all sixteen have arrived, which makes the requests
                // overlap. Started one after another, they might run in sequence and never contest
                // the last place.
                start.arrive_and_wait();
                answers[i] = way.name == "invite"
                                 ? send("POST", path(note), owner, R"({"identifier":")" + comers[i].username + R"("})")
                                 : send("POST", "/api/collab/invite/" + token + "/join", comers[i]);
            });
        // The answers may be read only after every join; the threads also refer to locals of this
        // loop body.
        for (auto& t : threads) t.join();
        int admitted = 0;
        for (const auto& a : answers) {
            if (a.status == way.admitted) {
                ++admitted;
                continue;
            }
            EXPECT_EQ(a.status, 409) << way.name << ": " << a.body;
            EXPECT_EQ(a.body, way.refusal) << way.name;
        }
        EXPECT_EQ(admitted, 1) << way.name;
        // The table is counted as well as the answers: 49 seeded rows plus one admitted make 50,
        // so no refused request may have left a row behind.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM note_collaborators WHERE note_id = " + std::to_string(note)), 50)
            << way.name;
    }
}

TEST_F(CollabRoutes, AWaitForTheMembersTurnEndsAtTheWriteWait) {
    Config config;
    // new_user() makes its users with the secret of app(), so this second app needs the same one
    // to accept them.
    config.secret->secret_key = app().state->config.secret->secret_key;
    // With a wait of one second, each blocked request below gives up quickly.
    config.notes->note_write_wait_secs = 1;
    static TestApp* quick = new TestApp(build_test_app(std::move(config), {routers::collab_router}));
    auto owner = new_user();
    auto comer = new_user();
    auto note = test_db().insert_note({.user_id = owner.id});
    // The link is made before the turn is taken, so the loop below tests only the joining and
    // inviting themselves.
    auto made = quick->send("POST", path(note, "/collab-invite-link"), owner, "{}");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string token(json::parse(made.body).at("token").as_string());

    auto& turns = quick->state->collab_hub->member_turns;
    // The turn is keyed by the note id as text and must come from the hub of this second app,
    // whose routes wait on it. While it is held, neither an invitation nor a join can change the
    // note's members.
    auto held = sync_wait(turns.acquire(quick->state->runtime, std::to_string(note)));
    ASSERT_TRUE(held);
    for (auto* sent : {"invite", "link"}) {
        SCOPED_TRACE(sent);
        auto res = std::string_view(sent) == "invite"
                       ? quick->send("POST", path(note), owner, R"({"identifier":")" + comer.username + R"("})")
                       : quick->send("POST", "/api/collab/invite/" + token + "/join", comer);
        EXPECT_EQ(res.status, 503) << res.body;
        EXPECT_EQ(res.body, R"({"detail":"协作成员正在更新，请稍后重试"})");
        EXPECT_EQ(res.header("retry-after").value_or(""), "1");
    }
    // Assigning an empty value gives the turn back; the same join that was refused above now
    // succeeds.
    held = {};
    EXPECT_EQ(quick->send("POST", "/api/collab/invite/" + token + "/join", comer).status, 200);
    // One row in total shows that the two timed-out requests added nobody.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM note_collaborators WHERE note_id = " + std::to_string(note)), 1);
}

// Uses a plain TEST without the fixture, since these functions work on text alone and need neither
// database nor app.
TEST(CollabText, ExcerptAndPermissions) {
    // A fenced block disappears with its contents, and the gaps left by removed code collapse to
    // single spaces, giving "a b c". Exactly 120 characters stay whole; at 121 the text is cut to
    // 120 and an ellipsis is added, so a result can be 121 characters long.
    struct Case {
        std::optional<std::string> content;
        std::string excerpt;
    } cases[] = {
        {std::nullopt, ""},
        {std::string("a\n```js\ncode\n```\nb `x` c"), "a b c"},
        {std::string("> *强调* _下划线_ ~~删~~ [文本](u) ![alt](i)"), "强调 下划线 删 文本"},
        {std::string(120, 'x'), std::string(120, 'x')},
        {std::string(121, 'x'), std::string(120, 'x') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::collab_note_excerpt(c.content), c.excerpt);
    // "owner" has no label of its own here and gets the read-only one.
    EXPECT_EQ(services::collab_permission_label("owner"), "只读");
    EXPECT_EQ(services::collab_permission_label("comment"), "可评论");
    EXPECT_EQ(services::parse_collab_permission("edit"), "edit");
    // Matching is exact, so a capital letter is enough to throw.
    EXPECT_THROW(services::parse_collab_permission("Edit"), AppError);
}

}  // namespace
}  // namespace pagelark::test
