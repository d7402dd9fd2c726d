#pragma once
// The writing dictionary's operations: terms (list, create, update, delete,
// per-note ignore), the check of notes, apply with its journal, and undo.
// Each takes its read body (term_record.hpp) and returns its answer (the
// check: its JSON text) or throws AppError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/writing_dict/term_record.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::writing_dict {

Task<WritingTermList> list_writing_terms(Process& state, CallerId caller);
Task<WritingTermAnswer> create_writing_term(Process& state, CallerId caller, WritingTermCreateIn in);
// The body is read before the path's id (a refusal of both names the body).
Task<WritingTermAnswer> update_writing_term(Process& state, CallerId caller, WritingTermUpdateIn in,
                                            WritingTermId term);
Task<void> delete_writing_term(Process& state, CallerId caller, WritingTermId term);
Task<WritingTermAnswer> ignore_writing_term_for_note(Process& state, CallerId caller, WritingTermIgnoreIn in,
                                                     WritingTermId term);

// The hits are written as the notes are scanned: the answer is text.
Task<std::string> check_writing_terms(Process& state, CallerId caller, WritingCheckIn in);
Task<ApplyOut> apply_terms_to_notes(Process& state, CallerId caller, WritingApplyIn in);
Task<OperationList> list_writing_dict_operations(Process& state, CallerId caller);
Task<UndoOut> undo_writing_dict_operation(Process& state, CallerId caller, WritingDictOperationId operation);

// A version of the note's text before `new_text` replaces it, on the caller's
// transaction, with no minimum interval, under the shared retention rule.
Task<void> save_note_version_wd(Process& state, db::Executor& tx, const db::NoteRow& note, std::string_view reason,
                                const std::string& new_text);

}  // namespace pagelark::services::writing_dict
