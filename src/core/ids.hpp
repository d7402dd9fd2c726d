#pragma once
// The ids a route hands its service: who asks (the signed-in caller) and
// whom or what the request is about. They are distinct types so that a
// service taking two cannot be called with the pair swapped, and the number
// inside is reached by name (`.value`) only where it is used, at the SQL.
#include <cstdint>
#include <variant>
#include <vector>

namespace pagelark {

// The signed-in caller's user id.
struct CallerId {
    std::int64_t value = 0;
};

// The id of one kind of thing. A function that takes the ids of two things
// (a note and one of its comments) takes each as its own kind, which do not
// convert into each other, nor into the caller.
template <class Kind>
struct IdOf {
    std::int64_t value = 0;
    // Ordered, so that a list of them sorts the way their rows are locked.
    friend constexpr auto operator<=>(IdOf, IdOf) = default;
};

using UserId = IdOf<struct UserKind>;  // a user other than the caller: an owner, a member
using NoteId = IdOf<struct NoteKind>;
using CommentId = IdOf<struct CommentKind>;
using VersionId = IdOf<struct VersionKind>;
using CategoryId = IdOf<struct CategoryKind>;
using TopicId = IdOf<struct TopicKind>;
using TopicItemId = IdOf<struct TopicItemKind>;
using TopicRelationId = IdOf<struct TopicRelationKind>;
using WordId = IdOf<struct WordKind>;
using SenseId = IdOf<struct SenseKind>;
using OccurrenceId = IdOf<struct OccurrenceKind>;
using WordGroupId = IdOf<struct WordGroupKind>;
using VocabEntryId = IdOf<struct VocabEntryKind>;
using QuestionId = IdOf<struct QuestionKind>;
using LessonId = IdOf<struct LessonKind>;
using SnippetId = IdOf<struct SnippetKind>;
using SkinId = IdOf<struct SkinKind>;
using VaultItemId = IdOf<struct VaultItemKind>;
using RecallCardId = IdOf<struct RecallCardKind>;
using ImageId = IdOf<struct ImageKind>;
using AttachmentId = IdOf<struct AttachmentKind>;
using DiagramTrashItemId = IdOf<struct DiagramTrashItemKind>;
using BatchOperationId = IdOf<struct BatchOperationKind>;
using ImportBatchId = IdOf<struct ImportBatchKind>;
using AiTemplateId = IdOf<struct AiTemplateKind>;
using FeedbackId = IdOf<struct FeedbackKind>;
using LoginSessionId = IdOf<struct LoginSessionKind>;
using ShareId = IdOf<struct ShareKind>;
using AttachmentTrashItemId = IdOf<struct AttachmentTrashItemKind>;
using BatchItemId = IdOf<struct BatchItemKind>;
using BookSourceId = IdOf<struct BookSourceKind>;
using ContentReportId = IdOf<struct ContentReportKind>;
using FeedbackRefId = IdOf<struct FeedbackRefKind>;
using FeedbackSubtaskId = IdOf<struct FeedbackSubtaskKind>;
using TopicActivityId = IdOf<struct TopicActivityKind>;
using WritingTermId = IdOf<struct WritingTermKind>;
using ReadingWrapupId = IdOf<struct ReadingWrapupKind>;
using VersionBackupId = IdOf<struct VersionBackupKind>;
using WritingDictOperationId = IdOf<struct WritingDictOperationKind>;

// A list of numbers read from a body or from rows, as ids of one kind.
template <class Id>
std::vector<Id> ids_from(const std::vector<std::int64_t>& numbers) {
    std::vector<Id> out;
    out.reserve(numbers.size());
    for (auto n : numbers) out.push_back(Id{n});
    return out;
}

// The numbers of a list of ids, where they are bound or keyed by number.
template <class Kind>
std::vector<std::int64_t> id_numbers(const std::vector<IdOf<Kind>>& ids) {
    std::vector<std::int64_t> out;
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(id.value);
    return out;
}

// A user where the caller and another user are alike: whose notes a write
// holds, whose points a grant adds to, whom a notice is for. The caller and
// a UserId each convert into it; it binds to SQL as the one it holds.
using AnyUserId = std::variant<CallerId, UserId>;
inline std::int64_t user_number(const AnyUserId& user) {
    return std::visit([](auto id) { return id.value; }, user);
}

}  // namespace pagelark

// Ids key hash maps (a cache by row id) as their numbers do.
template <class Kind>
struct std::hash<pagelark::IdOf<Kind>> {
    std::size_t operator()(pagelark::IdOf<Kind> id) const noexcept { return std::hash<std::int64_t>{}(id.value); }
};
