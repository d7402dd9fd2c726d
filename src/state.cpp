#include "state.hpp"

#include <charconv>

#include "core/log.hpp"
#include "error.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"
#include "services/habits/zones.hpp"

namespace pagelark {

namespace {

constexpr auto kCacheTtl = std::chrono::seconds(15);
constexpr auto kDemoTtl = std::chrono::seconds(30);
constexpr auto kTouchInterval = std::chrono::seconds(300);
constexpr std::size_t kTouchPruneAbove = 5000;
constexpr auto kTouchKeep = std::chrono::seconds(86400);

std::string admin_instance(const Config& config) {
    if (config.admin_access_instance) return *config.admin_access_instance;
    return services::random_hex(8);
}

// A decimal 64-bit signed integer: optional sign, at least one digit, nothing else.
std::optional<std::int64_t> parse_user_id(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
}

}  // namespace

AppState::AppState(Runtime& rt, db::Pool p, Config c, std::shared_ptr<services::PythonSupervisorHandle> sup)
    : runtime(rt),
      config(std::move(c)),
      pool(std::move(p)),
      perf_samples(config.perf_samples_max),
      rate_limiter(clock),
      login_attempts(clock),
      maintenance(config.data_dir),
      admin_access{admin_instance(config), {}},
      loopback_client(std::make_shared<http::HttpClient>(rt, http::loopback_client_options())),
      demo_user{Steady::now() - std::chrono::seconds(60), std::nullopt},
      supervisor(std::move(sup)),
      habit_zones(std::make_shared<services::habits::ZoneDb>()) {}

std::shared_ptr<AppState> build_app_state(Runtime& rt, db::Pool pool, Config config,
                                          std::shared_ptr<services::PythonSupervisorHandle> supervisor) {
    return std::make_shared<AppState>(rt, std::move(pool), std::move(config), std::move(supervisor));
}

Task<std::optional<db::UserRow>> fetch_user_by_id(AppState& state, std::int64_t user_id) {
    static const std::string sql = "SELECT " + std::string(kUserColumns) + " FROM users WHERE id = ? LIMIT 1";
    co_return co_await state.pool.fetch_optional<db::UserRow>(sql, user_id);
}

Task<std::optional<db::UserRow>> get_user_cached(AppState& state, std::int64_t user_id) {
    auto now = AppState::Steady::now();
    if (auto hit = state.user_cache.get(user_id); hit && hit->first > now) co_return std::move(hit->second);
    auto row = co_await fetch_user_by_id(state, user_id);
    if (row) state.user_cache.insert(user_id, {now + kCacheTtl, *row});
    co_return row;
}

void invalidate_user_cache(AppState& state, std::int64_t user_id) { state.user_cache.erase(user_id); }

Task<std::optional<std::int64_t>> demo_user_id(AppState& state) {
    auto now = AppState::Steady::now();
    {
        std::shared_lock lock(state.demo_user_mutex);
        if (state.demo_user.first > now) co_return state.demo_user.second;
    }
    std::optional<std::int64_t> id;
    try {
        id = co_await state.pool.fetch_optional<std::int64_t>("SELECT id FROM users WHERE username = ? LIMIT 1",
                                                              "__demo__");
    } catch (const std::exception&) {
        id.reset();
    }
    std::unique_lock lock(state.demo_user_mutex);
    state.demo_user = {now + kDemoTtl, id};
    co_return id;
}

Task<std::optional<AuthUser>> check_access_session(AppState& state, std::string_view token) {
    auto claims = services::verify_access_token(token, state.config.secret_key, unix_seconds(state.clock));
    if (!claims) co_return std::nullopt;
    if (claims->typ && *claims->typ != "access") co_return std::nullopt;
    auto user_id = parse_user_id(claims->sub);
    if (!user_id) co_return std::nullopt;

    auto user = co_await get_user_cached(state, *user_id);
    if (!user) co_return std::nullopt;
    if (claims->ver.value_or(0) != user->token_version) co_return std::nullopt;
    if (!claims->sid) co_return AuthUser{std::move(*user), std::nullopt, std::nullopt};

    std::string sid_hash = services::sha256_hex(*claims->sid);
    auto now = AppState::Steady::now();
    std::optional<std::int64_t> session_id;
    if (auto hit = state.session_cache.get(sid_hash); hit && hit->first > now) {
        session_id = hit->second;
    } else {
        session_id = co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT id FROM login_sessions WHERE sid_hash = ? AND revoked_at IS NULL LIMIT 1", sid_hash);
        if (!session_id) co_return std::nullopt;
        state.session_cache.insert(sid_hash, {now + kCacheTtl, *session_id});
    }
    spawn_touch_session(state, sid_hash);
    co_return AuthUser{std::move(*user), session_id, claims->sid};
}

void invalidate_session_cache(AppState& state, const std::string& sid_hash) { state.session_cache.erase(sid_hash); }

void clear_session_cache(AppState& state) { state.session_cache.clear(); }

void spawn_touch_session(AppState& state, const std::string& sid_hash) {
    auto now = AppState::Steady::now();
    bool due = state.session_touches.with(sid_hash, [&](AppState::Steady::time_point& last) {
        // A default-constructed entry is new: the epoch lies far in the past.
        if (last != AppState::Steady::time_point{} && (last > now || now - last < kTouchInterval)) return false;
        last = now;
        return true;
    });
    if (!due) return;
    if (state.session_touches.size() > kTouchPruneAbove) {
        state.session_touches.erase_if(
            [&](const std::string&, const AppState::Steady::time_point& t) { return now - t >= kTouchKeep; });
    }
    state.runtime.spawn(touch_session(state.pool, sid_hash));
}

Task<void> touch_session(db::Pool pool, std::string sid_hash) {
    try {
        co_await pool.execute("UPDATE login_sessions SET last_active_at = NOW() WHERE sid_hash = ?", sid_hash);
    } catch (const std::exception&) {
        // Activity is best effort.
    }
}

}  // namespace pagelark
