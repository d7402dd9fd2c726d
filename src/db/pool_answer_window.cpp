// A request's statements share one read time-out once the database stops
// answering them: the connection's own time-out is set once, when it opens,
// so a statement that follows one that got no answer has its socket's read
// time-out cut to what is left.
#include "db/pool_parts.hpp"

// After mysql.h (from pool_parts.hpp), which it needs.
#include <errmsg.h>
#include <ma_pvio.h>

namespace pagelark::db {

std::optional<Clock::time_point> answer_by(const PoolShared& p, DbAnswers* answers) {
    const auto since = answers ? answers->unanswered_since() : std::nullopt;
    if (!since) return std::nullopt;
    const auto by = *since + p.options.read_timeout;
    // Long past it (a session that lives on, a request that did other work
    // meanwhile): the database is asked anew, with the whole time-out.
    if (Clock::now() - by >= p.options.read_timeout) {
        answers->answered();
        return std::nullopt;
    }
    // Less than the millisecond the client counts in is no time to send it.
    if (by - Clock::now() < std::chrono::milliseconds(1))
        throw DbError("the database has not answered this request within its read time-out of " +
                      std::to_string(p.options.read_timeout.count()) + " s");
    return by;
}

void set_read_timeout(const PoolShared& p, ConnSlot& c, std::optional<Clock::time_point> by) {
    if (!c.m || !c.m->net.pvio) return;
    auto t = std::chrono::duration_cast<std::chrono::milliseconds>(p.options.read_timeout);
    if (by) t = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*by - Clock::now()),
                           std::chrono::milliseconds(1), t);
    c.m->net.pvio->timeout[PVIO_READ_TIMEOUT] = static_cast<int>(t.count());
}

// The client lost the connection (a read time-out among the ways): the
// database said nothing. Any other end, an error too, is its answer.
void note_answer(DbAnswers* answers, Clock::time_point began, const DbError* failure) {
    if (!answers) return;
    const unsigned code = failure ? failure->code() : 0;
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST_EXTENDED)
        answers->no_answer(began);
    else if (failure && code == 0)
        return;  // not the database's word: nothing known
    else
        answers->answered();
}

}  // namespace pagelark::db
