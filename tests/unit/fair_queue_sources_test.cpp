// Every wait for a shared resource goes through core/fair_share, read from
// the server's sources: a resource that kept a waiter queue, a condition
// variable or a semaphore of its own would order its waiters by a rule of
// its own, which compiles and passes the resource's own tests while the
// fault another resource mended comes back in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace pagelark {
namespace {

namespace fs = std::filesystem;

// The line without its comment and the texts it quotes (an include keeps
// the path it names).
std::string code_of(const std::string& line) {
    std::string out;
    bool quoted = false;
    if (line.find_first_not_of(" \t") != std::string::npos && line[line.find_first_not_of(" \t")] == '#')
        return line.substr(0, line.find("//"));
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
        out += c;
    }
    return out;
}

// Why a line waits by a rule of its own: a container of waiters (its type
// or its name says so), a condition variable, a semaphore, or the waiter
// queue core/fair_share is built on; empty for a line that does not.
std::string own_wait(const std::string& code) {
    static const std::regex kHolds(
        R"(std::(deque|queue|priority_queue|list|set|multiset|vector|map)\s*<.*(wait|want|queue|turn))",
        std::regex::icase);
    static const std::regex kPrimitives(
        R"(condition_variable|counting_semaphore|binary_semaphore|\bSemaphore\b|\bWaitQueue\b|\bWaitAwaiter\b|detail::Waiter|core/semaphore\.hpp)");
    if (std::regex_search(code, kPrimitives)) return "a wait primitive";
    if (std::regex_search(code, kHolds)) return "a container of waiters";
    return {};
}

TEST(FairQueueSources, TheFinderTellsAWaiterQueueFromOtherLines) {
    struct Case {
        const char* line;
        bool waits;
    } cases[] = {
        {"    std::deque<std::shared_ptr<Waiter>> line_;", true},
        {"    std::list<Wanting*> wanting;", true},
        {"    std::condition_variable cv;", true},
        {"    Semaphore gate{4};", true},
        {"#include \"core/semaphore.hpp\"", true},
        {"    std::deque<std::pair<Steady::time_point, std::uint64_t>> samples;", false},
        {"    FairShare total;  // std::deque<Waiter> once", false},
        {"    log(\"a std::set<Waiter> in a message\");", false},
        {"    KeyedSemaphore<OwnerKey> permits;", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!own_wait(code_of(c.line)).empty(), c.waits) << c.line;
}

TEST(FairQueueSources, NoSharedResourceWaitsByARuleOfItsOwn) {
    const fs::path src = fs::path(PAGELARK_SOURCE_DIR) / "src";
    struct Resource {
        const char* name;
        std::vector<fs::path> files;  // below src/
        // Names on a line that holds no waiter of the resource's own order,
        // each with why.
        std::vector<std::string> beside;
    } resources[] = {
        {"the database pool",
         {"db/pool_waits.cpp", "db/pool_parts.hpp", "core/keyed_semaphore.hpp"},
         // A caller that holds its permit already waits there for the
         // connection being opened for it: the permits are the turns.
         {"Wanting", "wanting"}},
        // Its files hold the spool's too (the spool's row says why).
        {"the body memory", {"http/body_budget.cpp", "http/body_budget.hpp"}, {"SpoolWaiter", "spool_waiters"}},
        {"the spool",
         {"http/body_budget.cpp", "http/body_budget.hpp", "http/body_spool.cpp", "http/body_spool.hpp"},
         // The bodies that wait in the spool's fair share, kept to ask
         // slower ones to give way; they wait in the share itself.
         {"SpoolWaiter", "spool_waiters"}},
        {"the answers", {"http/answer_budget.cpp", "http/answer_budget.hpp"}, {}},
        {"the request handling",
         {"http/anonymous_admission.cpp", "http/anonymous_admission.hpp", "http/connection_loop.cpp"},
         {}},
        {"the note covers",
         {"core/task_queue.cpp", "core/task_queue.hpp", "services/categories/enrichment.cpp",
          "services/categories/categories_state.hpp"},
         // The bound's own records (what waits counts against 1,000 and a
         // full queue drops the newest of), kept in the owner's order: a
         // job's turn is the fair queue's, but its wait enters it only once
         // its posted start runs.
         {"jobs", "waits"}},
    };
    for (const auto& r : resources) {
        std::vector<std::string> found;
        for (const auto& rel : r.files) {
            std::ifstream in(src / rel);
            ASSERT_TRUE(in) << r.name << ": " << rel;
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                const auto code = code_of(line);
                const auto why = own_wait(code);
                if (why.empty()) continue;
                bool allowed = false;
                for (const auto& b : r.beside) allowed = allowed || code.find(b) != std::string::npos;
                if (!allowed) found.push_back(rel.generic_string() + ":" + std::to_string(n) + " (" + why + "): " + line);
            }
        }
        EXPECT_TRUE(found.empty()) << r.name << " waits outside core/fair_share: " << ::testing::PrintToString(found);
    }
}

}  // namespace
}  // namespace pagelark
