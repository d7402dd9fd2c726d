#pragma once
// Config: every setting read once at start-up from the environment and the
// repository root's .env file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pagelark {

// A name that guarded fetches send to a fixed loopback target (tests only).
struct FetchTestHost {
    std::string name;  // lower case, ends in ".test"
    std::string ip;    // a loopback address
    std::uint16_t port = 0;
};

struct Config {
    std::filesystem::path repo_root;
    std::string database_url;
    std::string secret_key;
    std::string host;
    std::uint16_t port = 8002;
    std::filesystem::path data_dir;
    std::filesystem::path upload_dir;
    // <data dir>/.spool: request bodies and archives while they are written,
    // swept at start-up; empty: the system's temporary folder.
    std::filesystem::path spool_dir;
    std::filesystem::path website_dir;
    std::filesystem::path frontend_dist_dir;
    std::filesystem::path plugin_dist_dir;
    std::string brindle_up;
    std::filesystem::path brindle_static_dir;
    std::string brindle_token;
    std::string brindle_cloud_base;
    std::optional<std::string> python_fallback_url;
    std::vector<std::string> cors_origins;
    std::int64_t token_expire_days = 30;
    std::int64_t invite_reward_inviter_points = 200;
    std::int64_t invite_reward_invitee_points = 100;
    std::int64_t plugin_trial_days = 30;
    std::int64_t vocab_checkin_points = 10;
    std::int64_t book_done_points = 20;
    std::int64_t diagram_trash_retention_days = 30;
    std::int64_t attachment_trash_retention_days = 30;
    std::int64_t note_attachment_max_mb = 100;
    std::string external_base_url;
    bool trust_proxy_headers = true;
    std::string admin_access_password;
    std::string admin_access_password_hash;
    std::int64_t admin_access_ttl_hours = 8;
    std::optional<std::string> admin_access_instance;
    std::string admin_username = "qorvandel";
    std::uint64_t api_p95_budget_ms = 300;
    double storage_quota_gb = 20.0;
    std::size_t perf_samples_max = 20000;
    bool client_errors_enabled = true;
    std::string alert_webhook_url;
    std::uint64_t alert_window_seconds = 300;
    std::uint64_t alert_5xx_threshold = 10;
    std::uint64_t alert_min_requests = 20;
    std::uint64_t alert_client_error_threshold = 20;
    std::uint64_t alert_cooldown_seconds = 1800;
    bool ridizizo_desktop = false;
    std::uint32_t db_max_connections = 70;
    std::uint64_t db_connect_wait_secs = 30;
    std::string db_ssl_mode = "disabled";
    bool db_lazy_boot = false;
    // MySQL connect, read and write time-outs (seconds, 1..3600).
    std::uint64_t db_connect_timeout_secs = 10;
    std::uint64_t db_read_timeout_secs = 60;
    std::uint64_t db_write_timeout_secs = 60;
    // Request bodies: the memory all of them may hold at once (MiB), and the
    // rate each must keep (bytes a second over windows of that many seconds).
    std::uint64_t http_body_memory_mb = 160;
    std::uint64_t http_body_user_memory_mb = 40;
    std::uint64_t http_body_anon_memory_mb = 16;
    std::uint64_t http_body_address_memory_kb = 1024;
    std::uint64_t http_body_hold_secs = 600;
    std::uint64_t http_body_min_rate = 1024;
    std::uint64_t http_body_rate_window_secs = 30;
    // FETCH_GUARD_TEST_HOSTS: "name.test=127.0.0.1:port,..." (empty in
    // production): lets tests reach their fakes through the guarded fetch.
    std::vector<FetchTestHost> fetch_guard_test_hosts;
    // The proxy of guarded fetches: the first of HTTPS_PROXY, https_proxy,
    // HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy that is set and usable.
    std::string fetch_proxy_url;
    // Guarded fetches running at once: in all (FETCH_SLOTS), for one user
    // (FETCH_USER_SLOTS; background work and all callers without a sign-in
    // together have a share of that size too), and for one client address
    // among callers without a sign-in (FETCH_ADDRESS_SLOTS).
    std::uint32_t fetch_slots = 32;
    std::uint32_t fetch_user_slots = 8;
    std::uint32_t fetch_address_slots = 4;
    // Link previews one user may ask for in a minute (LINK_PREVIEWS_PER_MINUTE).
    std::uint32_t link_previews_per_minute = 60;
    // The weather service's forecast and geocoding hosts (scheme and host;
    // the paths /v1/forecast and /v1/search are added).
    std::string calendar_weather_url = "https://api.open-meteo.com";
    std::string calendar_geocode_url = "https://geocoding-api.open-meteo.com";
    // USER_BACKUP_SEAL_KEY: the key material that seals the users' WebDAV
    // passwords; empty: derived from SECRET_KEY.
    std::string user_backup_seal_key;
    // WEBDAV_ALLOWED_HOSTS: host names and address ranges on the local
    // network that users' WebDAV targets may name (empty: none).
    std::string webdav_allowed_hosts;
    // COLLAB_WATCH_SECS: how often an open co-editing connection re-checks its
    // sign-in and permission (seconds, 1..30).
    std::uint64_t collab_watch_secs = 30;
    // The large-answer budget (whole note lists): the MiB of answers written
    // and not yet sent, and the answers written at once, in all and per
    // user; how long a list waits for room before it is refused (503); and
    // the rate (bytes a second over windows of that many seconds) at which
    // a client must take such an answer before its connection is cut.
    std::uint64_t large_answer_memory_mb = 96;
    std::uint64_t large_answer_user_memory_mb = 24;
    std::uint64_t large_answer_builders = 8;
    std::uint64_t large_answer_user_builders = 2;
    std::uint64_t large_answer_wait_secs = 30;
    std::uint64_t large_answer_min_rate = 16 * 1024;
    std::uint64_t large_answer_rate_window_secs = 10;
};

// FETCH_GUARD_TEST_HOSTS entries, or the message that stops start-up.
std::variant<std::vector<FetchTestHost>, std::string> parse_fetch_test_hosts(std::string_view text);

// Where load_config reads variables and writes the .env values. The process
// environment in production; tests use MapEnvironment.
class Environment {
public:
    virtual ~Environment() = default;
    // The value, or nullopt when unset or not valid UTF-8.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    virtual void set(std::string_view key, std::string_view value) = 0;
    virtual std::optional<std::filesystem::path> current_dir() const = 0;
    virtual std::optional<std::filesystem::path> executable_path() const = 0;
};

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view key) const override;
    void set(std::string_view key, std::string_view value) override;
    std::optional<std::filesystem::path> current_dir() const override;
    std::optional<std::filesystem::path> executable_path() const override;
};

class MapEnvironment final : public Environment {
public:
    std::map<std::string, std::string, std::less<>> vars;  // values may be invalid UTF-8
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> exe;

    std::optional<std::string> get(std::string_view key) const override;
    void set(std::string_view key, std::string_view value) override;
    std::optional<std::filesystem::path> current_dir() const override { return cwd; }
    std::optional<std::filesystem::path> executable_path() const override { return exe; }
};

// Config, or the message that stops start-up.
using ConfigResult = std::variant<Config, std::string>;

ConfigResult load_config();
ConfigResult load_config(Environment& env);

// Integer settings: unset, invalid UTF-8 or unparsable (no trimming; an
// optional "+", and "-" for the signed type) gives the default.
std::int64_t env_i64(std::string_view key, std::int64_t def);
std::uint64_t env_u64(std::string_view key, std::uint64_t def);
std::int64_t env_i64(const Environment& env, std::string_view key, std::int64_t def);
std::uint64_t env_u64(const Environment& env, std::string_view key, std::uint64_t def);

// "mysql+<driver>://..." becomes "mysql://..."; other schemes fail with a
// message in which a password is masked.
struct UrlCheck {
    std::optional<std::string> url;  // normalised URL on success
    std::string error;               // message on failure
    explicit operator bool() const noexcept { return url.has_value(); }
};
UrlCheck check_database_url_scheme(std::string_view url);

// The URL with the password of its user information replaced by "***".
std::string mask_url_password(std::string_view url);

// The repository root as load_config finds it (before .env is loaded).
std::filesystem::path find_repo_root(const Environment& env);

// Loads a .env file: variables already set (with valid UTF-8) are kept, the
// first occurrence of a key wins, the first bad line ends loading. Returns
// false when the file could not be read or a line could not be parsed.
bool load_dotenv_file(const std::filesystem::path& file, Environment& env);
bool load_dotenv_text(std::string_view text, Environment& env);

}  // namespace pagelark
