#pragma once
// The loader of Config (process_settings.hpp): every setting read once at
// start-up from the environment and the repository root's .env file, and the
// environment that settings read afresh come from.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process_settings.hpp"

namespace pagelark {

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
