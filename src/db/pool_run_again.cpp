// A statement run again on a new connection when its own turned out gone
// (closed, or a node of a cluster not ready): whether it only reads, and
// whether it runs again and by when: once, within what is left of the first
// try's read time-out, so a database that hangs costs a request no more.
#include "core/log.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

// A statement that only reads: run again on a new connection when its own
// turned out gone, it cannot have written anything twice.
bool only_reads(std::string_view sql) {
    std::size_t at = 0;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '(')) ++at;
    auto starts = [&](std::string_view word) {
        if (sql.size() - at < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            char c = sql[at + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) return false;
        }
        return true;
    };
    return starts("SELECT") || starts("SHOW");
}

// Whether a failed statement that wrote nothing may run again on a new
// connection (once: `fresh` is the retry), and by when that must end: what
// is left of the first try's read time-out (it began at `began`), so a
// database that hangs costs a request that time-out and not a connect's
// time-out more. Less than the second the client's time-outs are counted
// in is no time to run again. The failed connection is forgotten when it
// goes back, for its failure broke it.
bool run_again(const PoolShared& p, const DbError& e, bool fresh, std::string_view what, Clock::time_point began,
               std::optional<Clock::time_point>& by) {
    if (fresh || !gone_error(e)) return false;
    const char* met = node_not_ready(e) ? "a database node not ready" : "a closed database connection";
    by = began + p.options.read_timeout;
    if (*by - Clock::now() < std::chrono::seconds(1)) {
        db_log().info("{} met {} ({}) with no time left of its {} s; it fails", what, met, e.what(),
                      p.options.read_timeout.count());
        return false;
    }
    db_log().info("{} met {} ({}); running it again on a new one", what, met, e.what());
    return true;
}

}  // namespace pagelark::db
