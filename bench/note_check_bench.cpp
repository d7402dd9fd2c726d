// What the note-write check costs a statement, beside copying the
// statement's text once (which every statement on the pool pays):
//   note_check_bench [rounds]
// Three statements of the sizes the server runs:
//   - read: a page of a sync pull, every note column of 200 notes by id;
//   - write: a mark for sync of 200 notes by id, checked against a write
//     that holds them (the whole check: its reading and the ids looked up);
//   - joined read: another table's rows deleted beside notes only read.
// Each is run in turns with its copy in every round, timed by the thread's
// processor time, best of `rounds`. Prints nanoseconds a statement and the
// ratio check / copy (aim: a read at most 2, what a copy of its text costs;
// the write at most 50 µs and the joined read at most 5 µs, well under a
// round trip to the database).
// No database; the check is compiled in every build, called by the pool
// only in checking builds.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/models.hpp"
#include "db/note_write_check.hpp"
#include "db/sql_text.hpp"

using namespace pagelark;

namespace {

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nanoseconds a call of fn, over `calls` calls.
template <class Fn>
double time_of(int calls, Fn&& fn) {
    const double start = thread_seconds();
    for (int i = 0; i < calls; ++i) fn();
    return (thread_seconds() - start) * 1e9 / calls;
}

volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    constexpr std::size_t kNotes = 200;
    const std::string read = "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? AND id IN (" +
                             db::placeholders(kNotes) + ") ORDER BY updated_at, id";
    const std::string write =
        "UPDATE notes SET sync_pushed_at = NOW() WHERE id IN (" + db::placeholders(kNotes) + ")";
    const std::string joined =
        "DELETE nc FROM note_categories nc JOIN notes n ON n.id = nc.note_id WHERE n.user_id = ? AND n.deleted_at IS "
        "NOT NULL";
    db::Params ids;
    db::NoteWriteHold hold("INSERT INTO notes (user_id) VALUES (?)");
    for (std::size_t i = 0; i < kNotes; ++i) {
        ids.emplace_back(static_cast<std::int64_t>(1000 + 3 * i));
        hold.add(NoteId{static_cast<std::int64_t>(1000 + 3 * i)});
    }
    std::atomic<std::uint64_t> refused{0};

    struct Case {
        const char* name;
        const std::string* sql;
        bool whole_check;
        double check = 1e30;
        double copy = 1e30;
    } cases[] = {{"read", &read, false}, {"write", &write, true}, {"joined read", &joined, false}};
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : cases) {
            const int calls = c.whole_check ? 20'000 : 200'000;
            c.copy = std::min(c.copy, time_of(calls, [&] {
                std::string copied(*c.sql);
                sink = sink + copied.size();
            }));
            c.check = std::min(c.check, time_of(calls, [&] {
                if (c.whole_check) {
                    db::check_note_write(*c.sql, ids, &hold, refused);
                    sink = sink + 1;
                } else {
                    sink = sink + static_cast<std::size_t>(db::judge_note_write(*c.sql).kind);
                }
            }));
        }
    }
    if (refused.load() != 0 || db::judge_note_write(write).kind != db::NoteWriteJudgement::Kind::by_ids) {
        std::fprintf(stderr, "the check read the statements wrongly\n");
        return 1;
    }
    for (const auto& c : cases)
        std::printf("%-12s %5zu bytes  check %9.1f ns  copy %7.1f ns  check / copy %6.2f\n", c.name, c.sql->size(),
                    c.check, c.copy, c.check / c.copy);
    return 0;
}
