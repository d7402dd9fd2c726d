#pragma once
// Each batch operation's change of notes, written once: the run of a batch
// and the resume of one cut off both carry it out through carry_out_batch,
// in the operation's groups, each group in one write of notes that journals
// each note's outcome in the transaction of its change. A note whose turn or
// row cannot be had within the write wait is left out of its group's write
// and tried again alone once the groups are done; one not had then is
// counted failed as a trashed one is, and the batch goes on.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_defs.hpp"
#include "state_fwd.hpp"

namespace spdlog {
class logger;
}

namespace pagelark::services {

// Where the batch area's lines are logged.
spdlog::logger& batch_log();

class LockedNotes;
class LiteralMatcher;
class SteppedBatch;

// Notes one write of a batch takes: a replace holds its group's texts, so
// its groups are smaller; the operations that change a flag or a link take
// all their notes in one write.
inline constexpr std::size_t kTagGroup = 25;
inline constexpr std::size_t kReplaceGroup = 8;
// Ids a collection batch (folder, process) takes.
inline constexpr std::size_t kCollectionIdCap = 200;

class BatchApply {
public:
    explicit BatchApply(std::size_t group_size) : group_size_(group_size) {}
    virtual ~BatchApply() = default;
    BatchApply(const BatchApply&) = delete;
    BatchApply& operator=(const BatchApply&) = delete;

    std::size_t group_size() const { return group_size_; }
    // Inside the write of a group: the outcome of each of `notes` (distinct,
    // in the order asked) from the notes as locked, each change written on
    // `tx`. The write may start over: what it gathers for after the commit
    // is the last try's.
    virtual Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                                     const LockedNotes& locked, const std::vector<NoteId>& notes) = 0;
    // Once that write committed: what follows outside its transaction.
    virtual Task<void> committed(Process& state, CallerId caller);
    // Whether an entry is written when none of the notes was found.
    virtual bool journals_unfound() const { return true; }
    // Whether apply() reads the notes' texts: otherwise their rows are read
    // without them (content null).
    virtual bool reads_content() const { return true; }

private:
    std::size_t group_size_;
};

// Each operation's apply is made from its payload record itself (what a
// payload cannot say, such as a delete's stamp, beside it), by its make_apply
// (batch_op_table.hpp), for its run and its resume alike.

// A find and replace (literally; none matches when `find` is empty): the
// notes' texts and titles, a version of each before; word counts and
// co-editing rooms after.
class ReplaceApply final : public BatchApply {
public:
    explicit ReplaceApply(const ReplacePayload& payload);
    ~ReplaceApply() override;
    // Whether the find text can be matched (otherwise each note fails).
    bool usable() const { return matcher_ != nullptr; }
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    Task<void> committed(Process& state, CallerId caller) override;

    // The notes rewritten, in the order written, and each one's matches.
    const std::vector<NoteId>& changed() const { return changed_; }
    const std::map<std::int64_t, std::size_t>& matches() const { return matches_; }

private:
    struct Replaced {
        NoteId note;
        std::string content;
        std::size_t count = 0;
    };
    std::unique_ptr<LiteralMatcher> matcher_;
    std::string with_;
    bool in_title_ = true;
    std::vector<Replaced> group_;
    std::vector<NoteId> changed_;
    std::map<std::int64_t, std::size_t> matches_;
};

// Tags removed (by their lower-case form) and added, joined again with ","
// while they fit the column; a note whose tags come out the same is ignored.
class TagApply final : public BatchApply {
public:
    explicit TagApply(const TagPayload& payload);
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }

private:
    std::vector<std::string> add_;
    std::unordered_set<std::string> removal_;
};

class ArchiveApply final : public BatchApply {
public:
    explicit ArchiveApply(const ArchivePayload& payload) : BatchApply(kBatchIdCap), archived_(payload.archived) {}
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }

private:
    bool archived_;
};

// Into the trash with one stamp; their co-editing rooms go after.
class DeleteApply final : public BatchApply {
public:
    // `stamp`: the one deletion stamp of the entry's notes.
    DeleteApply(const DeletePayload&, WallTime stamp) : BatchApply(kBatchIdCap), stamp_(stamp) {}
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }
    Task<void> committed(Process& state, CallerId caller) override;

private:
    WallTime stamp_;
    std::vector<NoteId> group_;
};

class PinApply final : public BatchApply {
public:
    explicit PinApply(const PinPayload&) : BatchApply(kBatchIdCap) {}
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }
};

// The notes' links become the payload's category (made before, its id
// `category_id`); without one (none could be had, or the payload names none)
// each note succeeds with nothing changed. No entry is written when none of
// the notes was found.
class MoveApply final : public BatchApply {
public:
    struct Category {
        std::int64_t id = 0;
        std::string name;
    };
    MoveApply(const MovePayload& payload, std::optional<std::int64_t> category_id) : BatchApply(kBatchIdCap) {
        if (category_id && !payload.category.empty()) category_ = Category{.id = *category_id, .name = payload.category};
    }
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }
    bool journals_unfound() const override { return false; }

private:
    std::optional<Category> category_;
};

// The collection batches: "folder" files collected notes into a folder of
// the collection box (none: out of it); "process" marks notes done or not and
// with a category moves them there too. The stamps they wrote, read in their
// writes, are the answer.
// The run files collected notes only; a resume carries its entry out for
// any live note.
enum class FolderNotes { collected, any_live };

class CollectionApply final : public BatchApply {
public:
    explicit CollectionApply(const FolderPayload& payload, FolderNotes notes = FolderNotes::collected)
        : BatchApply(kCollectionIdCap),
          folder_op_(true),
          collected_only_(notes == FolderNotes::collected),
          folder_(payload.folder) {}
    // A null or empty category: the notes stay where they are.
    explicit CollectionApply(const ProcessPayload& payload)
        : BatchApply(kCollectionIdCap), processed_(payload.processed), category_(payload.category) {
        if (category_ && category_->empty()) category_.reset();
    }
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }
    Task<void> committed(Process& state, CallerId caller) override;

    // Of the notes changed: id and stamp as written.
    const std::vector<std::pair<std::int64_t, db::OptTime>>& stamps() const { return stamps_; }

private:
    bool folder_op_ = false;
    bool collected_only_ = false;
    std::optional<std::string> folder_;
    bool processed_ = false;
    std::optional<std::string> category_;
    std::vector<std::pair<std::int64_t, db::OptTime>> group_, stamps_;
};

// What cannot be carried out: every note fails with `message` (after the
// check that it is there, unless `whatever_the_note`).
class RefusedApply final : public BatchApply {
public:
    RefusedApply(std::string message, bool whatever_the_note)
        : BatchApply(kBatchIdCap), message_(std::move(message)), whatever_the_note_(whatever_the_note) {}
    Task<std::vector<BatchItemResult>> apply(Process& state, CallerId caller, db::Transaction& tx,
                                             const LockedNotes& locked, const std::vector<NoteId>& notes) override;
    bool reads_content() const override { return false; }

private:
    std::string message_;
    bool whatever_the_note_;
};

// The apply of a journalled operation, from its type and stored payload, as
// the resume carries it on: its operation's resume (batch_op_table.hpp). A
// move's category is made here; one that cannot be had leaves the category
// out. A payload member missing or of another type takes its default, with a
// line that says so.
Task<std::unique_ptr<BatchApply>> resumed_apply(Process& state, CallerId caller, BatchOperationId batch,
                                                std::string_view op_type, const std::optional<std::string>& payload);

struct BatchCarried {
    // The outcome of each note carried out, by note id, once its write
    // committed (a note left out for good: failed).
    std::map<std::int64_t, BatchItemResult> outcomes;
    // The entry, when kept; none when it settled nothing.
    std::optional<std::int64_t> operation;
    // The entry was carried on from elsewhere: the rest is not this run's.
    bool taken_over = false;
};

// The notes whose outcome was a success, by id.
std::vector<NoteId> succeeded_notes(const BatchCarried& carried);

// Carries out `apply` over the notes (ids asked, repeats included) in its
// groups, journalled in `run`, and finishes the entry. Throws what a write
// throws (a database error, a refusal): the entry then stays "running" with
// the notes not reached still pending, unless it was begun in that write.
Task<BatchCarried> carry_out_batch(Process& state, CallerId caller, SteppedBatch& run, BatchApply& apply,
                                   const std::vector<NoteId>& ids);

// How a batch's entry is begun: in a transaction of its own before any note
// changes (a batch of several groups), or inside the write of its one group
// (SteppedBatch::begin, begin_in_first_group); `first_group_last_of_repeats`
// settles only the last item of a note listed twice.
enum class BatchBegin { own_write, first_group, first_group_last_of_repeats };

// A batch run from its entry: begun as `begin` says, then carried out.
Task<BatchCarried> run_batch_entry(Process& state, CallerId caller, BatchEntry entry, BatchApply& apply,
                                   const std::vector<NoteId>& ids, BatchBegin begin);

// The one start of a batch: its entry made from its payload (the operation
// is the payload's), begun and carried out with `apply`, made from that
// payload by make_apply. Its arguments are references, so that a caller's
// co_await of it holds no temporary (g++ 12 frees one twice).
template <BatchPayload P>
Task<BatchCarried> run_batch(Process& state, CallerId caller, const std::string& summary, const P& payload,
                             typename P::Apply& apply, const std::vector<NoteId>& ids, BatchBegin begin) {
    return run_batch_entry(state, caller, batch_entry(summary, payload), apply, ids, begin);
}

}  // namespace pagelark::services
