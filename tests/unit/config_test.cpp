#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "config.hpp"
#include "db/db_settings.hpp"
#include "http/answer_settings.hpp"
#include "http/connection_settings.hpp"
#include "path_settings.hpp"
#include "proxy/brindle_settings.hpp"
#include "secret_settings.hpp"
#include "server_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/health/health_settings.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "services/proxy/python_settings.hpp"
#include "services/web_capture/web_capture_settings.hpp"
#include "http/body_settings.hpp"
#include "static_files/site_settings.hpp"

namespace pagelark {
namespace {
namespace fs = std::filesystem;

// A temporary directory tree, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("plk-config-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
        path_ = fs::canonical(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path mkdir(const fs::path& rel) const {
        fs::create_directories(path_ / rel);
        return path_ / rel;
    }
    void write(const fs::path& rel, std::string_view text) const {
        fs::create_directories((path_ / rel).parent_path());
        std::ofstream(path_ / rel, std::ios::binary) << text;
    }

private:
    fs::path path_;
};

MapEnvironment base_env(const fs::path& cwd) {
    MapEnvironment env;
    env.cwd = cwd;
    env.vars["DATABASE_URL"] = "mysql://u@127.0.0.1:3306/db";
    env.vars["SECRET_KEY"] = "k";
    return env;
}

Config must_load(Environment& env) {
    auto r = load_config(env);
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "load_config failed: " << *err;
        return Config{};
    }
    return std::get<Config>(r);
}

std::string must_fail(Environment& env) {
    auto r = load_config(env);
    if (auto* err = std::get_if<std::string>(&r)) return *err;
    ADD_FAILURE() << "load_config succeeded";
    return {};
}

struct SettingCase {
    const char* key;
    std::optional<std::string> value;  // nullopt: unset
    std::function<void(const Config&)> check;
};

TEST(Config, SettingRulesTable) {
    TempDir dir;
    const std::vector<SettingCase> cases = {
        {"PORT", "+8080", [](const Config& c) { EXPECT_EQ(c.server->port, 8080); }},
        {"PORT", " 8080", [](const Config& c) { EXPECT_EQ(c.server->port, 8002); }},
        {"PORT", "-1", [](const Config& c) { EXPECT_EQ(c.server->port, 8002); }},
        {"PORT", "70000", [](const Config& c) { EXPECT_EQ(c.server->port, 8002); }},
        {"PORT", "+", [](const Config& c) { EXPECT_EQ(c.server->port, 8002); }},
        {"HOST", "", [](const Config& c) { EXPECT_EQ(c.server->host, ""); }},
        {"HOST", std::nullopt, [](const Config& c) { EXPECT_EQ(c.server->host, "0.0.0.0"); }},
        {"DB_MAX_CONNECTIONS", "2", [](const Config& c) { EXPECT_EQ(c.db->db_max_connections, 5u); }},
        {"DB_MAX_CONNECTIONS", "500", [](const Config& c) { EXPECT_EQ(c.db->db_max_connections, 200u); }},
        {"DB_MAX_CONNECTIONS", "abc", [](const Config& c) { EXPECT_EQ(c.db->db_max_connections, 70u); }},
        {"DB_MAX_CONNECTIONS", "+42", [](const Config& c) { EXPECT_EQ(c.db->db_max_connections, 42u); }},
        {"DB_READ_TIMEOUT_SECS", std::nullopt, [](const Config& c) { EXPECT_EQ(c.db->db_read_timeout_secs, 60u); }},
        {"DB_READ_TIMEOUT_SECS", "0", [](const Config& c) { EXPECT_EQ(c.db->db_read_timeout_secs, 1u); }},
        {"DB_WRITE_TIMEOUT_SECS", "5", [](const Config& c) { EXPECT_EQ(c.db->db_write_timeout_secs, 5u); }},
        {"DB_CONNECT_TIMEOUT_SECS", "abc", [](const Config& c) { EXPECT_EQ(c.db->db_connect_timeout_secs, 10u); }},
        {"DB_CONNECT_TIMEOUT_SECS", "99999", [](const Config& c) { EXPECT_EQ(c.db->db_connect_timeout_secs, 3600u); }},
        {"DB_RECONNECT_WAIT_SECS", std::nullopt, [](const Config& c) { EXPECT_EQ(c.db->db_reconnect_wait_secs, 5u); }},
        {"DB_RECONNECT_WAIT_SECS", "0", [](const Config& c) { EXPECT_EQ(c.db->db_reconnect_wait_secs, 0u); }},
        {"DB_RECONNECT_WAIT_SECS", "99", [](const Config& c) { EXPECT_EQ(c.db->db_reconnect_wait_secs, 30u); }},
        {"DB_IDLE_TIMEOUT_SECS", std::nullopt, [](const Config& c) { EXPECT_EQ(c.db->db_idle_timeout_secs, 600u); }},
        {"DB_IDLE_TIMEOUT_SECS", "0", [](const Config& c) { EXPECT_EQ(c.db->db_idle_timeout_secs, 1u); }},
        {"HTTP_BODY_USER_MEMORY_MB", std::nullopt, [](const Config& c) { EXPECT_EQ(c.bodies->http_body_user_memory_mb, 40u); }},
        {"HTTP_BODY_USER_MEMORY_MB", "0", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_user_memory_mb, 1u); }},
        {"HTTP_BODY_ANON_MEMORY_MB", std::nullopt, [](const Config& c) { EXPECT_EQ(c.bodies->http_body_anon_memory_mb, 16u); }},
        {"HTTP_BODY_ANON_MEMORY_MB", "4", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_anon_memory_mb, 4u); }},
        {"HTTP_BODY_ADDRESS_MEMORY_KB", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.bodies->http_body_address_memory_kb, 1024u); }},
        {"HTTP_BODY_ADDRESS_MEMORY_KB", "abc",
         [](const Config& c) { EXPECT_EQ(c.bodies->http_body_address_memory_kb, 1024u); }},
        {"HTTP_BODY_SPOOL_MB", std::nullopt, [](const Config& c) { EXPECT_EQ(c.bodies->http_body_spool_mb, 1024u); }},
        {"HTTP_BODY_SPOOL_MB", "0", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_spool_mb, 1u); }},
        {"HTTP_BODY_USER_SPOOL_MB", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.bodies->http_body_user_spool_mb, 264u); }},
        {"HTTP_BODY_SPOOL_FREE_MB", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.bodies->http_body_spool_free_mb, 1024u); }},
        {"HTTP_BODY_SPOOL_FREE_MB", "0", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_spool_free_mb, 0u); }},
        {"HTTP_BODY_HOLD_SECS", std::nullopt, [](const Config& c) { EXPECT_EQ(c.bodies->http_body_hold_secs, 600u); }},
        {"HTTP_BODY_HOLD_SECS", "0", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_hold_secs, 0u); }},
        {"HTTP_BODY_HOLD_SECS", "999999", [](const Config& c) { EXPECT_EQ(c.bodies->http_body_hold_secs, 86400u); }},
        {"HTTP_USER_MAX_WEBSOCKETS", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.connections->http_user_max_websockets, 32u); }},
        {"HTTP_USER_MAX_WEBSOCKETS", "0", [](const Config& c) { EXPECT_EQ(c.connections->http_user_max_websockets, 1u); }},
        {"PERF_SAMPLES_MAX", "50", [](const Config& c) { EXPECT_EQ(c.health->perf_samples_max, 100u); }},
        {"PERF_SAMPLES_MAX", "abc", [](const Config& c) { EXPECT_EQ(c.health->perf_samples_max, 20000u); }},
        {"NOTE_ATTACHMENT_MAX_MB", "0", [](const Config& c) { EXPECT_EQ(c.attachments->note_attachment_max_mb, 1); }},
        {"NOTE_ATTACHMENT_MAX_MB", "-5", [](const Config& c) { EXPECT_EQ(c.attachments->note_attachment_max_mb, 1); }},
        {"ADMIN_ACCESS_TTL_HOURS", "0", [](const Config& c) { EXPECT_EQ(c.admin->admin_access_ttl_hours, 1); }},
        {"TOKEN_EXPIRE_DAYS", "-3", [](const Config& c) { EXPECT_EQ(c.accounts->token_expire_days, -3); }},
        {"TOKEN_EXPIRE_DAYS", "-", [](const Config& c) { EXPECT_EQ(c.accounts->token_expire_days, 30); }},
        {"TOKEN_EXPIRE_DAYS", "99999999999999999999", [](const Config& c) { EXPECT_EQ(c.accounts->token_expire_days, 30); }},
        {"ALERT_WINDOW_SECONDS", "-5", [](const Config& c) { EXPECT_EQ(c.health->alert_window_seconds, 300u); }},
        {"TRUST_PROXY_HEADERS", std::nullopt, [](const Config& c) { EXPECT_TRUE(c.server->trust_proxy_headers); }},
        {"TRUST_PROXY_HEADERS", "1", [](const Config& c) { EXPECT_TRUE(c.server->trust_proxy_headers); }},
        {"TRUST_PROXY_HEADERS", "true", [](const Config& c) { EXPECT_FALSE(c.server->trust_proxy_headers); }},
        {"TRUST_PROXY_HEADERS", "0", [](const Config& c) { EXPECT_FALSE(c.server->trust_proxy_headers); }},
        {"TRUST_PROXY_HEADERS", "", [](const Config& c) { EXPECT_FALSE(c.server->trust_proxy_headers); }},
        {"TRUSTED_PROXIES", std::nullopt,
         [](const Config& c) {
             EXPECT_EQ(c.server->trusted_proxies.peers, http::parse_address_ranges("127.0.0.0/8 ::1").ranges);
         }},
        {"TRUSTED_PROXIES", " ", [](const Config& c) { EXPECT_TRUE(c.server->trusted_proxies.trusts("127.0.0.1")); }},
        {"TRUSTED_PROXIES", "private, 203.0.113.7",
         [](const Config& c) {
             EXPECT_EQ(c.server->trusted_proxies.peers.size(), 5u);
             EXPECT_FALSE(c.server->trusted_proxies.trusts("127.0.0.1"));
         }},
        {"TRUSTED_PROXY_HOPS", std::nullopt, [](const Config& c) { EXPECT_EQ(c.server->trusted_proxies.hops, 1u); }},
        {"TRUSTED_PROXY_HOPS", "0", [](const Config& c) { EXPECT_EQ(c.server->trusted_proxies.hops, 1u); }},
        {"TRUSTED_PROXY_HOPS", "2", [](const Config& c) { EXPECT_EQ(c.server->trusted_proxies.hops, 2u); }},
        {"TRUSTED_PROXY_HOPS", "99", [](const Config& c) { EXPECT_EQ(c.server->trusted_proxies.hops, 16u); }},
        {"CLIENT_ERRORS_ENABLED", "false", [](const Config& c) { EXPECT_TRUE(c.health->client_errors_enabled); }},
        {"CLIENT_ERRORS_ENABLED", "0", [](const Config& c) { EXPECT_FALSE(c.health->client_errors_enabled); }},
        {"DB_LAZY_BOOT", "TrUe", [](const Config& c) { EXPECT_TRUE(c.db->db_lazy_boot); }},
        {"DB_LAZY_BOOT", "1", [](const Config& c) { EXPECT_TRUE(c.db->db_lazy_boot); }},
        {"DB_LAZY_BOOT", " 1", [](const Config& c) { EXPECT_FALSE(c.db->db_lazy_boot); }},
        {"DB_LAZY_BOOT", "yes", [](const Config& c) { EXPECT_FALSE(c.db->db_lazy_boot); }},
        {"RIDIZIZO_DESKTOP", "", [](const Config& c) { EXPECT_FALSE(c.accounts->ridizizo_desktop); }},
        {"RIDIZIZO_DESKTOP", "no", [](const Config& c) { EXPECT_FALSE(c.accounts->ridizizo_desktop); }},
        {"RIDIZIZO_DESKTOP", "OFF", [](const Config& c) { EXPECT_FALSE(c.accounts->ridizizo_desktop); }},
        {"RIDIZIZO_DESKTOP", "false", [](const Config& c) { EXPECT_FALSE(c.accounts->ridizizo_desktop); }},
        {"RIDIZIZO_DESKTOP", "1", [](const Config& c) { EXPECT_TRUE(c.accounts->ridizizo_desktop); }},
        {"RIDIZIZO_DESKTOP", "0", [](const Config& c) { EXPECT_FALSE(c.accounts->ridizizo_desktop); }},
        {"DB_SSL_MODE", std::nullopt, [](const Config& c) { EXPECT_EQ(c.db->db_ssl_mode, "disabled"); }},
        {"DB_SSL_MODE", "  Verify_CA ", [](const Config& c) { EXPECT_EQ(c.db->db_ssl_mode, "verify_ca"); }},
        {"DB_SSL_MODE", "bogus", [](const Config& c) { EXPECT_EQ(c.db->db_ssl_mode, "bogus"); }},
        {"BRINDLE_UP", "http://h:1///", [](const Config& c) { EXPECT_EQ(c.brindle->brindle_up, "http://h:1"); }},
        {"BRINDLE_UP", std::nullopt, [](const Config& c) { EXPECT_EQ(c.brindle->brindle_up, "http://127.0.0.1:8000"); }},
        {"BRINDLE_UP", " http://h/ ", [](const Config& c) { EXPECT_EQ(c.brindle->brindle_up, " http://h/ "); }},
        {"EXTERNAL_BASE_URL", "https://x.test//", [](const Config& c) { EXPECT_EQ(c.plugins->external_base_url, "https://x.test"); }},
        {"ADMIN_USERNAME", "   ", [](const Config& c) { EXPECT_EQ(c.accounts->admin_username, "qorvandel"); }},
        {"ADMIN_USERNAME", " boss ", [](const Config& c) { EXPECT_EQ(c.accounts->admin_username, "boss"); }},
        {"ADMIN_ACCESS_INSTANCE", " ", [](const Config& c) { EXPECT_FALSE(c.admin->admin_access_instance); }},
        {"ADMIN_ACCESS_INSTANCE", " i1 ", [](const Config& c) { EXPECT_EQ(c.admin->admin_access_instance, "i1"); }},
        {"STORAGE_QUOTA_GB", "-2.5", [](const Config& c) { EXPECT_DOUBLE_EQ(c.admin->storage_quota_gb, -2.5); }},
        {"STORAGE_QUOTA_GB", " 3", [](const Config& c) { EXPECT_DOUBLE_EQ(c.admin->storage_quota_gb, 20.0); }},
        {"STORAGE_QUOTA_GB", "0", [](const Config& c) { EXPECT_DOUBLE_EQ(c.admin->storage_quota_gb, 0.0); }},
        {"SECRET_KEY", "   ", [](const Config& c) { EXPECT_EQ(c.secret->secret_key, "   "); }},
        {"SECRET_KEY", "x", [](const Config& c) { EXPECT_EQ(c.secret->secret_key, "x"); }},
        {"DATABASE_URL", "  mysql+aiomysql://u:p@h:3306/notebook?charset=utf8mb4  ",
         [](const Config& c) { EXPECT_EQ(c.db->database_url, "mysql://u:p@h:3306/notebook?charset=utf8mb4"); }},
        {"PORT", "\xff", [](const Config& c) { EXPECT_EQ(c.server->port, 8002); }},  // not UTF-8: unset
        {"FETCH_GUARD_TEST_HOSTS", std::nullopt, [](const Config& c) { EXPECT_TRUE(c.fetch->fetch_guard_test_hosts.empty()); }},
        {"FETCH_GUARD_TEST_HOSTS", " a.test=127.0.0.1:9 ",
         [](const Config& c) { EXPECT_EQ(c.fetch->fetch_guard_test_hosts.size(), 1u); }},
        {"https_proxy", "http://proxy.example:3128",
         [](const Config& c) { EXPECT_EQ(c.fetch->fetch_proxy_url, "http://proxy.example:3128"); }},
        {"HTTPS_PROXY", "ftp://proxy.example", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_proxy_url, ""); }},
        {"FETCH_SLOTS", std::nullopt,
         [](const Config& c) {
             EXPECT_EQ(c.fetch->fetch_slots, 32u);
             EXPECT_EQ(c.fetch->fetch_user_slots, 8u);
             EXPECT_EQ(c.fetch->fetch_address_slots, 4u);
         }},
        {"FETCH_SLOTS", "0",
         [](const Config& c) {
             EXPECT_EQ(c.fetch->fetch_slots, 1u);
             EXPECT_EQ(c.fetch->fetch_user_slots, 1u);
             EXPECT_EQ(c.fetch->fetch_address_slots, 1u);
         }},
        {"FETCH_SLOTS", "64", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_slots, 64u); }},
        {"FETCH_USER_SLOTS", "100", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_user_slots, 32u); }},
        {"FETCH_USER_SLOTS", "abc", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_user_slots, 8u); }},
        {"FETCH_ADDRESS_SLOTS", "20", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_address_slots, 8u); }},
        {"FETCH_ADDRESS_SLOTS", "2", [](const Config& c) { EXPECT_EQ(c.fetch->fetch_address_slots, 2u); }},
        {"LINK_PREVIEWS_PER_MINUTE", std::nullopt, [](const Config& c) { EXPECT_EQ(c.web_capture->link_previews_per_minute, 60u); }},
        {"LINK_PREVIEWS_PER_MINUTE", "0", [](const Config& c) { EXPECT_EQ(c.web_capture->link_previews_per_minute, 1u); }},
        {"LINK_PREVIEWS_PER_MINUTE", "600", [](const Config& c) { EXPECT_EQ(c.web_capture->link_previews_per_minute, 600u); }},
        {"LARGE_ANSWER_MEMORY_MB", std::nullopt,
         [](const Config& c) {
             EXPECT_EQ(c.answers->large_answer_memory_mb, 96u);
             EXPECT_EQ(c.answers->large_answer_user_memory_mb, 24u);
             EXPECT_EQ(c.answers->large_answer_builders, 8u);
             EXPECT_EQ(c.answers->large_answer_user_builders, 2u);
             EXPECT_EQ(c.answers->large_answer_wait_secs, 30u);
             EXPECT_EQ(c.answers->large_answer_min_rate, 16384u);
             EXPECT_EQ(c.answers->large_answer_rate_window_secs, 10u);
         }},
        // A user's share is at most the whole.
        {"LARGE_ANSWER_MEMORY_MB", "16", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_user_memory_mb, 16u); }},
        {"LARGE_ANSWER_BUILDERS", "1", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_user_builders, 1u); }},
        {"LARGE_ANSWER_USER_BUILDERS", "0", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_user_builders, 1u); }},
        {"LARGE_ANSWER_WAIT_SECS", "0", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_wait_secs, 1u); }},
        {"LARGE_ANSWER_RATE_WINDOW_SECS", "99999", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_rate_window_secs, 3600u); }},
        {"LARGE_ANSWER_MIN_RATE", "0", [](const Config& c) { EXPECT_EQ(c.answers->large_answer_min_rate, 0u); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.key) + "=" + tc.value.value_or("<unset>"));
        auto env = base_env(dir.path());
        if (tc.value) env.vars[tc.key] = *tc.value;
        else env.vars.erase(tc.key);
        tc.check(must_load(env));
    }
}

// Each copy owns its areas' settings: a test that changes one never reaches
// another, and a moved-from Config stays readable.
TEST(Config, CopiesOwnTheirAreaSettings) {
    Config a;
    a.accounts->admin_username = "first";
    a.fetch->fetch_guard_test_hosts.push_back({"a.test", "127.0.0.1", 9});
    Config b = a;
    b.accounts->admin_username = "second";
    b.fetch->fetch_guard_test_hosts.clear();
    EXPECT_EQ(a.accounts->admin_username, "first");
    EXPECT_EQ(a.fetch->fetch_guard_test_hosts.size(), 1u);
    Config c = std::move(b);
    EXPECT_EQ(c.accounts->admin_username, "second");
    EXPECT_EQ(b.accounts->admin_username, "second");  // NOLINT(bugprone-use-after-move)
    a = c;
    c.accounts->admin_username = "third";
    EXPECT_EQ(a.accounts->admin_username, "second");
    EXPECT_TRUE(a.fetch->fetch_guard_test_hosts.empty());
}

TEST(Config, FetchTestHostsOutsideLoopbackStopStartUp) {
    TempDir dir;
    auto env = base_env(dir.path());
    env.vars["FETCH_GUARD_TEST_HOSTS"] = "a.test=10.0.0.1:80";
    EXPECT_EQ(must_fail(env), "FETCH_GUARD_TEST_HOSTS: \"a.test=10.0.0.1:80\" is not name.test=<loopback address>:<port>");
}

TEST(Config, UnreadableTrustedProxiesStopStartUp) {
    TempDir dir;
    auto env = base_env(dir.path());
    env.vars["TRUSTED_PROXIES"] = "loopback, 10.0.0.0/33";
    EXPECT_EQ(must_fail(env),
              "TRUSTED_PROXIES: \"10.0.0.0/33\" is not loopback, private, an address or a CIDR block");
}

TEST(Config, PathsAndDefaults) {
    TempDir dir;
    auto root = dir.mkdir("repo");
    dir.write("repo/.env", "");
    auto env = base_env(root);
    auto c = must_load(env);
    EXPECT_EQ(c.paths->repo_root, root);
    EXPECT_EQ(c.paths->data_dir, root / "backend");
    EXPECT_EQ(c.paths->upload_dir, root / "backend" / "uploads");
    EXPECT_EQ(c.site->website_dir, root / "website");
    EXPECT_EQ(c.site->frontend_dist_dir, root / "frontend" / "dist");
    EXPECT_EQ(c.plugins->plugin_dist_dir, root / "frontend" / "plugin-dist");
    EXPECT_EQ(c.brindle->brindle_static_dir, dir.path() / "Brindle" / "backend" / "static");
    EXPECT_FALSE(c.python->python_fallback_url);

    env.vars["PLK_DATA_DIR"] = " /srv/data ";
    c = must_load(env);
    EXPECT_EQ(c.paths->data_dir, fs::path(" /srv/data "));
    EXPECT_EQ(c.paths->upload_dir, fs::path(" /srv/data ") / "uploads");

    env.vars["UPLOAD_DIR"] = "   ";
    env.vars["BRINDLE_STATIC"] = "/b/static";
    c = must_load(env);
    EXPECT_EQ(c.paths->upload_dir, fs::path(" /srv/data ") / "uploads");
    EXPECT_EQ(c.brindle->brindle_static_dir, fs::path("/b/static"));

    MapEnvironment at_root = base_env(dir.path());
    at_root.vars["REPO_ROOT"] = "/";
    c = must_load(at_root);
    EXPECT_EQ(c.brindle->brindle_static_dir, fs::path("/") / "Brindle" / "backend" / "static");
}

TEST(Config, PythonFallbackUrl) {
    TempDir dir;
    auto env = base_env(dir.path());
    env.vars["PYTHON_UPSTREAM"] = "http://127.0.0.1:9000/";
    EXPECT_EQ(must_load(env).python->python_fallback_url, "http://127.0.0.1:9000");
    env.vars["PYTHON_FALLBACK_URL"] = "";
    EXPECT_FALSE(must_load(env).python->python_fallback_url);
    env.vars["PYTHON_FALLBACK_URL"] = "  http://a:1// ";
    EXPECT_EQ(must_load(env).python->python_fallback_url, "http://a:1");
}

TEST(Config, CorsOriginsExtendTheBuiltInList) {
    TempDir dir;
    auto env = base_env(dir.path());
    auto builtin = must_load(env).server->cors_origins;
    ASSERT_EQ(builtin.size(), 6u);
    EXPECT_EQ(builtin[0], "http://localhost:5173");
    EXPECT_EQ(builtin[3], "http://127.0.0.1:8002");
    env.vars["CORS_ORIGINS"] = " https://n.test ,,https://n.test," + builtin[2];
    auto list = must_load(env).server->cors_origins;
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[6], "https://n.test");
}

TEST(Config, RequiredKeysAndOrderOfFailures) {
    TempDir dir;
    MapEnvironment env;
    env.cwd = dir.path();
    auto msg = must_fail(env);
    EXPECT_EQ(msg,
              "DATABASE_URL 未配置：请在项目根目录 .env 中设置 MySQL 连接串，例如\n"
              "DATABASE_URL=mysql+aiomysql://user:your_password@127.0.0.1:3306/notebook?charset=utf8mb4");
    EXPECT_EQ(check_database_url_scheme(msg.substr(msg.find('\n') + 14)).url.value_or(""),
              "mysql://user:your_password@127.0.0.1:3306/notebook?charset=utf8mb4");

    env.vars["DATABASE_URL"] = "   ";
    EXPECT_EQ(must_fail(env).substr(0, 16), "DATABASE_URL 未");
    env.vars["DATABASE_URL"] = "pg://u:secret@h/db";
    EXPECT_EQ(must_fail(env), "不支持的 DATABASE_URL 协议: pg://u:***@h/db");
    env.vars["DATABASE_URL"] = "mysql://h/db";
    EXPECT_EQ(must_fail(env), "SECRET_KEY 未配置：请在项目根目录 .env 中设置 SECRET_KEY（≥32 字符随机串）");
    env.vars["SECRET_KEY"] = "";
    EXPECT_EQ(must_fail(env).substr(0, 10), "SECRET_KEY");
}

TEST(Config, DatabaseUrlScheme) {
    struct Case {
        const char* in;
        const char* url;    // expected result, or nullptr
        const char* error;  // expected message, or nullptr
    };
    const Case cases[] = {
        {"mysql+aiomysql://u:p@h:3306/d?charset=utf8mb4", "mysql://u:p@h:3306/d?charset=utf8mb4", nullptr},
        {" mysql://h/x ", "mysql://h/x", nullptr},
        {"mysql+://h/x", "mysql://h/x", nullptr},
        {"mysql+abc", nullptr, "无效的 DATABASE_URL 格式: mysql+abc"},
        {"MYSQL://h/x", nullptr, "不支持的 DATABASE_URL 协议: MYSQL://h/x"},
        {"mysql", nullptr, "不支持的 DATABASE_URL 协议: mysql"},
        {"mysql:/", nullptr, "不支持的 DATABASE_URL 协议: mysql:/"},
        {"postgres://bob:hunter2@db:5432/x", nullptr, "不支持的 DATABASE_URL 协议: postgres://bob:***@db:5432/x"},
        {"MYSQL://u:p@ss@h/x", nullptr, "不支持的 DATABASE_URL 协议: MYSQL://u:***@h/x"},
        {"mysql+drv//u:pw@h", nullptr, "无效的 DATABASE_URL 格式: mysql+drv//u:***@h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = check_database_url_scheme(c.in);
        if (c.url) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r.url, c.url);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error, c.error);
        }
    }
    auto sqlite = check_database_url_scheme("sqlite:///a.db");
    ASSERT_FALSE(sqlite);
    EXPECT_NE(sqlite.error.find(" 当前面向 MySQL 部署（DATABASE_URL=mysql+aiomysql://... 或 mysql://...）；"
                                "桌面单文件 SQLite 模式请继续使用 Python 打包版"),
              std::string::npos);
    EXPECT_EQ(sqlite.error.find(' '), sqlite.error.find(" 当前"));  // one word, then the text
}

TEST(Config, RepoRootSearch) {
    TempDir dir;
    auto root = dir.mkdir("repo");
    dir.write("repo/.env", "X=1\n");
    auto backend = dir.mkdir("repo/backend");
    MapEnvironment env;
    env.cwd = backend;
    // Started from repo/backend: the walk finds repo (its .env), not backend.
    EXPECT_EQ(find_repo_root(env), root);

    // backend + frontend folders qualify without .env; one of them does not.
    auto other = dir.mkdir("other");
    dir.mkdir("other/backend");
    auto deep = dir.mkdir("other/backend/x");
    env.cwd = deep;
    EXPECT_EQ(find_repo_root(env), deep);  // nothing qualifies: the working directory
    dir.mkdir("other/frontend");
    EXPECT_EQ(find_repo_root(env), other);

    // The executable's directory is searched after the working directory.
    auto lone = dir.mkdir("lone");
    env.cwd = lone;
    env.exe = backend / "pagelark-server";
    EXPECT_EQ(find_repo_root(env), root);

    env.vars["REPO_ROOT"] = "   ";
    EXPECT_EQ(find_repo_root(env), root);
    env.vars["REPO_ROOT"] = " /nowhere/at/all ";
    EXPECT_EQ(find_repo_root(env), fs::path("/nowhere/at/all"));

    MapEnvironment none;
    EXPECT_EQ(find_repo_root(none), fs::path("."));
}

TEST(Config, DotenvIsLoadedFromTheRootAndNeverOverrides) {
    TempDir dir;
    auto root = dir.mkdir("repo");
    dir.write("repo/.env",
              "\xEF\xBB\xBF# settings\n"
              "DATABASE_URL=mysql://u@h/db\n"
              "SECRET_KEY='from file'\n"
              "PORT=9001\n"
              "REPO_ROOT=/elsewhere\n"
              "HOST=1.2.3.4\n");
    MapEnvironment env;
    env.cwd = root;
    env.vars["HOST"] = "real";
    auto c = must_load(env);
    EXPECT_EQ(c.paths->repo_root, root);  // REPO_ROOT from .env has no effect on the search
    EXPECT_EQ(c.secret->secret_key, "from file");
    EXPECT_EQ(c.server->port, 9001);
    EXPECT_EQ(c.server->host, "real");
    EXPECT_EQ(env.vars["REPO_ROOT"], "/elsewhere");
}

TEST(Config, DotenvFallsBackToTheWorkingDirectoryChain) {
    TempDir dir;
    dir.write("a/.env", "DATABASE_URL=mysql://from/a\nSECRET_KEY=s\n");
    auto start = dir.mkdir("a/b/c");
    MapEnvironment env;
    env.cwd = start;
    env.vars["REPO_ROOT"] = (dir.path() / "no-such-root").string();
    auto c = must_load(env);
    EXPECT_EQ(c.db->database_url, "mysql://from/a");
}

TEST(Config, DotenvSyntax) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> expect;  // "" key list checked exactly
    };
    const Case cases[] = {
        {"A=1\nB = 2 \n  C=3 # note\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"export D=x\r\nE=\n", {{"D", "x"}, {"E", ""}}},
        {"S='a $A \\n b'\n", {{"S", "a $A \\n b"}}},
        {"A=1\nQ=\"x${A}y $A\\n\\\"q\\\"\"\n", {{"A", "1"}, {"Q", "x1y 1\n\"q\""}}},
        {"M=\"line1\nline2\"\nN=after\n", {{"M", "line1\nline2"}, {"N", "after"}}},
        {"K=first\nK=second\n", {{"K", "first"}}},
        {"R=${PRESET}-x\n", {{"R", "keep-x"}, {"PRESET", "keep"}}},
        {"U=${MISSING}z\n", {{"U", "z"}}},
        {"G=ok\nBAD LINE\nH=never\n", {{"G", "ok"}}},
        {"G=ok\nV=a b\nH=never\n", {{"G", "ok"}}},
        {"O='open\nH=never\n", {}},
        {"#only comments\n\n   # indented\n", {}},
        {"HASH=a#b\n", {{"HASH", "a#b"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        MapEnvironment env;
        env.vars["PRESET"] = "keep";
        load_dotenv_text(tc.text, env);
        auto got = env.vars;
        if (!tc.expect.count("PRESET")) got.erase("PRESET");
        std::map<std::string, std::string> plain(got.begin(), got.end());
        EXPECT_EQ(plain, tc.expect);
    }
}

TEST(Config, ExistingInvalidUnicodeValueIsReplacedByDotenv) {
    MapEnvironment env;
    env.vars["X"] = "\xff";
    load_dotenv_text("X=good\n", env);
    EXPECT_EQ(env.vars["X"], "good");
}

// Restores the named process variables when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::string> keys) : keys_(std::move(keys)) {
        for (const auto& k : keys_) {
            const char* v = std::getenv(k.c_str());
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (saved_[i]) ::setenv(keys_[i].c_str(), saved_[i]->c_str(), 1);
            else ::unsetenv(keys_[i].c_str());
        }
    }

private:
    std::vector<std::string> keys_;
    std::vector<std::optional<std::string>> saved_;
};

TEST(Config, ProcessEnvironmentAndIntegerRule) {
    TempDir dir;
    EnvGuard guard({"PLK_T_I", "PLK_T_U", "REPO_ROOT", "DATABASE_URL", "SECRET_KEY", "PORT", "FROM_DOTENV"});
    ::setenv("PLK_T_I", "-42", 1);
    ::setenv("PLK_T_U", "-42", 1);
    EXPECT_EQ(env_i64("PLK_T_I", 7), -42);
    EXPECT_EQ(env_u64("PLK_T_U", 7), 7u);
    ::setenv("PLK_T_U", "+18446744073709551615", 1);
    EXPECT_EQ(env_u64("PLK_T_U", 7), 18446744073709551615u);
    ::unsetenv("PLK_T_I");
    EXPECT_EQ(env_i64("PLK_T_I", 7), 7);

    dir.write(".env", "FROM_DOTENV=yes\nSECRET_KEY=file\n");
    ::setenv("REPO_ROOT", dir.path().c_str(), 1);
    ::setenv("DATABASE_URL", "mysql+aiomysql://h/db", 1);
    ::setenv("SECRET_KEY", "real", 1);
    ::unsetenv("FROM_DOTENV");
    auto r = load_config();
    ASSERT_TRUE(std::holds_alternative<Config>(r));
    EXPECT_EQ(std::get<Config>(r).secret->secret_key, "real");
    EXPECT_EQ(std::get<Config>(r).db->database_url, "mysql://h/db");
    EXPECT_STREQ(std::getenv("FROM_DOTENV"), "yes");
}

}  // namespace
}  // namespace pagelark
