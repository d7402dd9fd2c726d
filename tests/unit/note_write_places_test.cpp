// Where a note's creates by client reference and its marks for sync are
// written, read from the server's sources. A second copy of either compiles
// and passes every other test until the two drift: a create that takes the
// reference's turn without its client's gone event, a mark that a pull reads
// differently.
#include <gtest/gtest.h>

#include <string>

#include "support/source_scan.hpp"

namespace pagelark {
namespace {

// The turn of a create keyed by a client reference is taken only by the
// notes' create by reference (the gate itself lives in the notes' state).
TEST(NoteWritePlaces, TheReferenceTurnIsTakenOnlyByTheCreateByReference) {
    const auto scan = test::names_out_of_place({
        {"client_ref_turns", {"services/notes/note_by_ref.cpp", "services/notes/notes_state.hpp"}},
    });
    EXPECT_GT(scan.files, 100u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// The sync mark is written by the notes' write path alone (its insert and
// mark_notes_for_sync). A pull reads it.
TEST(NoteWritePlaces, TheSyncMarkIsSetOnlyByTheNotesWritePath) {
    const auto scan = test::names_out_of_place(
        {{"sync_pushed_at", {"services/notes/note_stamp.cpp", "services/notes/note_stamp.hpp"}}},
        [](const std::string& file, const std::string& line) {
            // The pull reads it (a range of its index, compared in its
            // WHERE): never a line of a statement that writes it.
            if (file == "services/sync/sync_pull.cpp")
                return line.find("UPDATE") == std::string::npos && line.find("SET ") == std::string::npos &&
                       line.find("INSERT") == std::string::npos;
            return false;
        });
    EXPECT_GT(scan.files, 100u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

}  // namespace
}  // namespace pagelark
