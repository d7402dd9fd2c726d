#pragma once
// Device activity: each signed-in session reports the note it reads or
// edits; the user's other sessions are listed with that note resolved.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/sync/sync_records.hpp"

namespace pagelark {
struct Process;
}  // namespace pagelark

namespace pagelark::services::sync {

inline constexpr std::size_t kActivityTitleChars = 200;
inline constexpr std::size_t kActivityRefChars = 36;
inline constexpr std::size_t kActivityPeers = 20;
inline constexpr std::int64_t kActivityWindowSeconds = 2'592'000;

struct ActivityRecorded {
    bool ok = true;
    bool recorded = false;
};
PAGELARK_RECORD(ActivityRecorded, ok, recorded)

// The sign-in a device reports under: its token's session claim (none for a
// token without one), whose hash names the device's login session.
struct DeviceSession {
    std::optional<std::string> sid;
};

// 422 for a kind other than "read" or "edit".
Task<ActivityRecorded> report_sync_activity(Process& state, CallerId caller, const DeviceSession& device,
                                            const ActivityIn& in);

// Another session and the note it last read or edited. Without that note
// (gone, or only on the device) reason says why and title is the reported one.
struct ActivityPeer {
    std::int64_t session_id = 0;
    std::optional<std::string> device, ip, kind;
    std::optional<WallTime> activity_at, last_active_at;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> ref, title;
    bool openable = false;
    std::optional<std::string> reason;
};
PAGELARK_RECORD(ActivityPeer, session_id, device, ip, kind, activity_at, last_active_at, note_id, ref, title,
                openable, reason)

struct ActivityPeers {
    std::vector<ActivityPeer> items;
    WallTime server_time{};
};
PAGELARK_RECORD(ActivityPeers, items, server_time)

Task<ActivityPeers> list_activity_peers(Process& state, CallerId caller, const DeviceSession& device);

}  // namespace pagelark::services::sync
