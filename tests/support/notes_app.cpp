#include "secret_settings.hpp"
#include "support/notes_app.hpp"

#include "routers/notes.hpp"

namespace pagelark::test {

NotesApp& notes_app() {
    static NotesApp* app = [] {
        auto* a = new NotesApp;
        Config config;
        config.secret->secret_key = "notes-test-secret";
        static_cast<TestApp&>(*a) = build_test_app(std::move(config), {routers::notes_router});
        return a;
    }();
    return *app;
}

std::int64_t NotesApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

}  // namespace pagelark::test
