#pragma once
// Whose share of a shared bound a task's work is charged to: the signed-in
// user of the request it serves, else the client's address; the server's own
// work (no request behind it) is one owner of its own. A request's outermost
// task names its owner (Task::set_owner) and every task it awaits in turn
// reads the same one (`co_await current_owner()`), so a bound deep below a
// handler knows whom it serves without a parameter on every call between.
// Light header.
#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace pagelark {

class Event;

struct OwnerKey {
    enum class Kind : std::uint8_t { Server, User, Address };
    Kind kind = Kind::Server;
    std::int64_t user = 0;
    std::string address;  // address_share_key() of the client's address

    static OwnerKey server() { return {}; }
    static OwnerKey of_user(std::int64_t id) { return {Kind::User, id, {}}; }
    static OwnerKey of_address(std::string key) { return {Kind::Address, 0, std::move(key)}; }
    auto operator<=>(const OwnerKey&) const = default;
};

// Read when the work asks, so an owner may change as its request goes on
// (a client address until the sign-in check passes, the user after it).
class WorkOwner {
public:
    virtual OwnerKey owner_key() const = 0;
    // Set once the client of the request the work serves has gone, so that
    // a write that waits on its behalf ends and none starts; none for work
    // no client waits for, and none once the request has committed a write
    // (mark_committed): the writes that follow finish what that one began.
    virtual const Event* client_gone() const { return nullptr; }
    virtual void mark_committed() const {}

protected:
    ~WorkOwner() = default;
};

// An owner kept by value, for work that outlives the request it serves.
class HeldOwner final : public WorkOwner {
public:
    explicit HeldOwner(OwnerKey key) : key_(std::move(key)) {}
    OwnerKey owner_key() const override { return key_; }

private:
    OwnerKey key_;
};

}  // namespace pagelark
