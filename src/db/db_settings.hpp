#pragma once
// The connection pool's settings.
#include <cstdint>
#include <string>

namespace pagelark {

struct DbSettings {
    // mysql:// (or mysql+aiomysql://) URL of the database, checked at start-up.
    std::string database_url;
    std::uint32_t db_max_connections = 70;
    // The most of them one user holds at once (a client address without a
    // sign-in, the server's own work: one owner each); 0: half the pool.
    std::uint32_t db_user_max_connections = 0;
    std::uint64_t db_connect_wait_secs = 30;
    // Only read here; the pool refuses values it does not know.
    std::string db_ssl_mode = "disabled";
    bool db_lazy_boot = false;
    // MySQL connect, read and write time-outs (seconds, 1..3600).
    std::uint64_t db_connect_timeout_secs = 10;
    std::uint64_t db_read_timeout_secs = 60;
    std::uint64_t db_write_timeout_secs = 60;
    // How long a statement that needs a new connection tries again while the
    // database refuses it (a restart), 0..30 (0: not at all).
    std::uint64_t db_reconnect_wait_secs = 5;
    // Pooled connections idle longer are closed, down to the pool's two (1..3600).
    std::uint64_t db_idle_timeout_secs = 600;
};

}  // namespace pagelark
