/*
 * Holds table locks for the lifetime of an object, on a connection outside the pool, since LOCK
 * TABLES belongs to the session that ran it.
 */
#include "support/tables_held.hpp"

#include <mysql.h>

#include <stdexcept>

#include "db/pool.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

TablesHeld::TablesHeld(const std::string& tables) {
    const auto o = db::build_mysql_connect_options(test_db().url(), "disabled");
    m_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password ? o.password->c_str() : nullptr,
                            o.database.c_str(), o.port, nullptr, 0) ||
        mysql_query(m_, ("LOCK TABLES " + tables).c_str()) != 0) {
        // The message is copied before the close, which frees the handle it belongs to. The
        // destructor does not run when a constructor throws, so the handle is closed here.
        std::string why = mysql_error(m_);
        mysql_close(m_);
        throw std::runtime_error("cannot hold the tables: " + why);
    }
}

TablesHeld::~TablesHeld() {
    mysql_query(m_, "UNLOCK TABLES");
    mysql_close(m_);
}

}  // namespace pagelark::test
