#pragma once
// Tables locked for writing by a connection of the test's own, until it goes:
// every statement of the server that writes them waits, holding its database
// connection, and those behind it wait for the pool.
#include <string>

typedef struct st_mysql MYSQL;

namespace pagelark::test {

class TablesHeld {
public:
    // `tables`: as LOCK TABLES lists them, "a WRITE, b WRITE".
    explicit TablesHeld(const std::string& tables);
    ~TablesHeld();
    TablesHeld(const TablesHeld&) = delete;
    TablesHeld& operator=(const TablesHeld&) = delete;

private:
    MYSQL* m_ = nullptr;
};

// The tables of work nobody awaits: site visits and client error reports.
inline constexpr const char* kUnawaitedTables = "client_errors WRITE, website_visits WRITE";

}  // namespace pagelark::test
