// pagelark-add-user USERNAME: creates a sign-in account. The password is the
// first line of standard input (never an argument, so it shows in no process
// list); the database is DATABASE_URL, from the environment or the .env file
// of the working directory. Prints the new user's id.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "config.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"
#include "services/accounts/crypto.hpp"

using namespace pagelark;

namespace {
// Returns the exit status, so main can report and leave in one statement. Status 1 means a failed
// run, while wrong usage returns 2.
int fail(const std::string& message) {
    std::fprintf(stderr, "pagelark-add-user: %s\n", message.c_str());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pagelark-add-user USERNAME < password\n");
        return 2;
    }
    // The final 0 keeps a level the caller has already set. It comes before log::install so that
    // the default is in place when logging starts.
    setenv("SPDLOG_LEVEL", "error", 0);
    log::install();

    std::string username = argv[1];
    // Validity is tested first, so trimming and counting work on well-formed UTF-8. A name with
    // surrounding blanks is refused, not silently trimmed, and the limit counts characters, not
    // bytes.
    if (!utf8::is_valid(username) || utf8::trim(username) != username || username.empty() ||
        utf8::char_count(username) > 64)
        return fail("the user name must be 1 to 64 characters, without surrounding blanks");

    std::string password;
    // Fails only when there is nothing to read; an empty first line gets through and is caught by
    // the length check.
    if (!std::getline(std::cin, password)) return fail("no password on standard input");
    // Input with CRLF line ends leaves a carriage return that would otherwise become part of the
    // password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!services::password_length_ok(password, 8)) return fail("the password must be 8 to 64 characters");

    ProcessEnvironment env;
    // A missing .env is fine, but one that exists and cannot be loaded stops the run.
    if (std::filesystem::exists(".env") && !load_dotenv_file(".env", env)) return fail("cannot read .env");
    auto url = env.get("DATABASE_URL");
    if (!url) return fail("DATABASE_URL is not set");
    auto checked = check_database_url_scheme(*url);
    if (!checked) return fail(checked.error);

    try {
        std::string hash = services::hash_password_blocking(password);
        db::library_init();
        // Declared before the pool, so it is destroyed after it.
        http::IoRuntime rt(1, 2);
        db::PoolOptions options;
        options.database_url = *checked.url;
        options.ssl_mode = env.get("DB_SSL_MODE").value_or("disabled");
        // The statements run one after another, so one connection is enough.
        options.max_connections = 1;
        options.lazy = true;
        options.connect_wait_secs = 5;
        auto pool = sync_wait(db::open_mysql_pool(rt, options, ServerJobKey::at_start_up()));
        // Looked up first so that a taken name is reported with its id instead of as a database
        // error.
        auto taken = sync_wait(pool.fetch_optional<std::int64_t>("SELECT id FROM users WHERE username = ? LIMIT 1", username));
        if (taken) return fail("the user name is taken (id " + std::to_string(*taken) + ")");
        // The name is bound twice because it also serves as the initial nickname.
        auto r = sync_wait(pool.execute(
            "INSERT INTO users (username, nickname, password_hash, email_verified, points, totp_enabled, "
            "token_version, created_at, updated_at) VALUES (?, ?, ?, 0, 0, 0, 0, NOW(), NOW())",
            username, username, hash));
        // The id is the only thing printed to standard output here, so a script can capture it;
        // failures go to standard error.
        std::printf("%llu\n", static_cast<unsigned long long>(r.last_insert_id));
        sync_wait(pool.close());
    } catch (const std::exception& e) {
        // A database error may quote the connection URL, so its password is masked before
        // printing.
        return fail(mask_url_password(e.what()));
    }
    return 0;
}
