#include "config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "http/answer_settings.hpp"
#include "http/body_settings.hpp"
#include "http/connection_settings.hpp"
#include "path_settings.hpp"
#include "platform/system_proxy.hpp"
#include "proxy/brindle_settings.hpp"
#include "secret_settings.hpp"
#include "server_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/calendar/calendar_settings.hpp"
#include "services/collab/collab_settings.hpp"
#include "services/notes/note_settings.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/health/health_settings.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "services/proxy/python_settings.hpp"
#include "services/reading/reading_settings.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "services/web_capture/web_capture_settings.hpp"
#include "services/wordbook/wordbook_settings.hpp"
#include "static_files/site_settings.hpp"

namespace pagelark {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSiblingToolFolder = "Brindle";
constexpr std::string_view kDefaultBrindleUp = "http://127.0.0.1:8000";
constexpr std::string_view kBuiltinOrigins[] = {
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:8002",
    "http://127.0.0.1:8002",
    "https://pagelark-tunnel.example.com",
    "http://192.168.1.10:8002",
};

// ---- number parsing ------------------------------------------------------

template <class T>
std::optional<T> parse_integer(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    } else if (!s.empty() && s.front() == '-' && !std::is_signed_v<T>) {
        return std::nullopt;
    }
    if (s.empty() || s == "-") return std::nullopt;
    T value{};
    auto res = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Out-of-range magnitudes read as infinity or zero, like a standard float reader.
    if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) {
        std::string copy(s);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// ---- reading rules -------------------------------------------------------

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string trimmed(const std::optional<std::string>& v) {
    return v ? std::string(utf8::trim(*v)) : std::string();
}

fs::path path_rule(const Environment& env, std::string_view key, const fs::path& def) {
    auto v = env.get(key);
    if (v && !utf8::trim(*v).empty()) return fs::path(*v);
    return def;
}

fs::path parent_or_self(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    fs::path q(s);
    if (!q.has_relative_path()) return q;  // a root has no parent
    return q.parent_path();
}

// ---- .env syntax ---------------------------------------------------------

enum class ValueStatus { Ok, Bad, Unterminated };

using Lookup = std::map<std::string, std::string, std::less<>>;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void substitute(std::string_view name, const Environment& env, const Lookup& file_vars, std::string& out) {
    if (name.empty()) return;
    if (auto v = env.get(name)) {
        out += *v;
    } else if (auto it = file_vars.find(name); it != file_vars.end()) {
        out += it->second;
    }
}

// Single quotes are literal; double quotes allow escapes and $VAR / ${VAR};
// an unquoted value ends at white space, after which only a comment may follow.
ValueStatus parse_value(std::string_view in, const Environment& env, const Lookup& file_vars, std::string& out) {
    enum class Sub { None, Plain, Braced };
    bool strong = false, weak = false, escaped = false, expecting_end = false;
    Sub sub = Sub::None;
    std::string name;
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (expecting_end) {
            if (c == ' ' || c == '\t') continue;
            if (c == '#') break;
            return ValueStatus::Bad;
        }
        if (escaped) {
            switch (c) {
                case '\\': case '\'': case '"': case '$': case ' ': out.push_back(c); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return ValueStatus::Bad;
            }
            escaped = false;
            continue;
        }
        if (strong) {
            if (c == '\'') strong = false;
            else out.push_back(c);
            continue;
        }
        if (sub != Sub::None) {
            if (sub == Sub::Braced) {
                if (c == '}') {
                    substitute(name, env, file_vars, out);
                    name.clear();
                    sub = Sub::None;
                } else {
                    name.push_back(c);
                }
                continue;
            }
            if (is_name_char(c)) {
                name.push_back(c);
                continue;
            }
            if (c == '{' && name.empty()) {
                sub = Sub::Braced;
                continue;
            }
            substitute(name, env, file_vars, out);
            name.clear();
            sub = Sub::None;
            if (c == '$') {
                sub = Sub::Plain;
                continue;
            }
            // fall through: c is handled normally below
        }
        if (c == '$') {
            sub = Sub::Plain;
        } else if (weak) {
            if (c == '"') weak = false;
            else if (c == '\\') escaped = true;
            else out.push_back(c);
        } else if (c == '\'') {
            strong = true;
        } else if (c == '"') {
            weak = true;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ' ' || c == '\t') {
            expecting_end = true;
        } else if (c == '#' && out.empty()) {
            break;  // KEY=#comment is an empty value
        } else {
            out.push_back(c);
        }
    }
    if (strong || weak || sub == Sub::Braced) return ValueStatus::Unterminated;
    if (escaped) return ValueStatus::Bad;
    if (sub == Sub::Plain) substitute(name, env, file_vars, out);
    return ValueStatus::Ok;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<fs::path> canonical_dir(const std::optional<fs::path>& p) {
    if (!p || p->empty()) return std::nullopt;
    return *p;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Nearest first: the directory itself, then each ancestor.
std::vector<fs::path> self_and_ancestors(fs::path dir) {
    std::vector<fs::path> out;
    for (;;) {
        out.push_back(dir);
        if (!dir.has_relative_path()) break;
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    return out;
}

}  // namespace

// ---- environments ----------------------------------------------------------

std::optional<std::string> ProcessEnvironment::get(std::string_view key) const {
    std::string k(key);
    const char* v = std::getenv(k.c_str());
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

void ProcessEnvironment::set(std::string_view key, std::string_view value) {
    ::setenv(std::string(key).c_str(), std::string(value).c_str(), 1);
}

std::optional<fs::path> ProcessEnvironment::current_dir() const {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<fs::path> ProcessEnvironment::executable_path() const {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::string> MapEnvironment::get(std::string_view key) const {
    auto it = vars.find(key);
    if (it == vars.end() || !utf8::is_valid(it->second)) return std::nullopt;
    return it->second;
}

void MapEnvironment::set(std::string_view key, std::string_view value) {
    vars.insert_or_assign(std::string(key), std::string(value));
}

// ---- integer rule ------------------------------------------------------------

std::int64_t env_i64(const Environment& env, std::string_view key, std::int64_t def) {
    auto v = env.get(key);
    if (!v) return def;
    return parse_integer<std::int64_t>(*v).value_or(def);
}

std::uint64_t env_u64(const Environment& env, std::string_view key, std::uint64_t def) {
    auto v = env.get(key);
    if (!v) return def;
    return parse_integer<std::uint64_t>(*v).value_or(def);
}

std::int64_t env_i64(std::string_view key, std::int64_t def) { return env_i64(ProcessEnvironment{}, key, def); }
std::uint64_t env_u64(std::string_view key, std::uint64_t def) { return env_u64(ProcessEnvironment{}, key, def); }

// ---- DATABASE_URL --------------------------------------------------------------

std::string mask_url_password(std::string_view url) {
    auto scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" ends the user information even when the password itself
    // holds one; masking too much is harmless, leaking is not.
    auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    auto colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out += "***";
    out += url.substr(at);
    return out;
}

UrlCheck check_database_url_scheme(std::string_view raw) {
    std::string_view v = utf8::trim(raw);
    auto fail = [&](std::string_view prefix) {
        UrlCheck r;
        r.error = std::string(prefix) + mask_url_password(v);
        return r;
    };
    if (v.size() < 6) return fail("不支持的 DATABASE_URL 协议: ");
    if (v.substr(0, 6) == "mysql+") {
        auto rest = v.substr(6);
        auto sep = rest.find("://");
        if (sep == std::string_view::npos) return fail("无效的 DATABASE_URL 格式: ");
        UrlCheck r;
        r.url = "mysql://" + std::string(rest.substr(sep + 3));
        return r;
    }
    if (v.size() >= 8 && v.substr(0, 8) == "mysql://") {
        UrlCheck r;
        r.url = std::string(v);
        return r;
    }
    if (v.substr(0, 6) == "sqlite") {
        UrlCheck r;
        r.error =
            "pagelark_backend 当前面向 MySQL 部署（DATABASE_URL=mysql+aiomysql://... 或 mysql://...）；"
            "桌面单文件 SQLite 模式请继续使用 Python 打包版";
        return r;
    }
    return fail("不支持的 DATABASE_URL 协议: ");
}

// ---- repository root and .env --------------------------------------------------

fs::path find_repo_root(const Environment& env) {
    if (auto v = env.get("REPO_ROOT")) {
        auto t = utf8::trim(*v);
        if (!t.empty()) return fs::path(std::string(t));
    }
    std::vector<fs::path> starts;
    auto cwd = canonical_dir(env.current_dir());
    if (cwd) starts.push_back(*cwd);
    if (auto exe = canonical_dir(env.executable_path()); exe && exe->has_parent_path()) {
        starts.push_back(exe->parent_path());
    }
    for (const auto& start : starts) {
        for (const auto& dir : self_and_ancestors(start)) {
            if (is_regular(dir / ".env")) return dir;
            if (is_dir(dir / "backend") && is_dir(dir / "frontend")) return dir;
        }
    }
    return cwd ? *cwd : fs::path(".");
}

bool load_dotenv_text(std::string_view text, Environment& env) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    Lookup file_vars;
    std::string value;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = skip_blanks(lines[i]);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 6) == "export" && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
            line = skip_blanks(line.substr(6));
        }
        std::size_t k = 0;
        while (k < line.size() && (is_name_char(line[k]) || line[k] == '.')) ++k;
        if (k == 0) return false;
        std::string key(line.substr(0, k));
        auto rest = skip_blanks(line.substr(k));
        if (rest.empty() || rest.front() != '=') return false;
        std::string statement(skip_blanks(rest.substr(1)));
        ValueStatus st;
        // A quoted value may run over several lines.
        while ((st = parse_value(statement, env, file_vars, value)) == ValueStatus::Unterminated) {
            if (i + 1 >= lines.size()) return false;
            statement += '\n';
            statement += lines[++i];
        }
        if (st == ValueStatus::Bad) return false;
        if (!env.get(key)) env.set(key, value);
        file_vars.insert_or_assign(key, value);
    }
    return true;
}

bool load_dotenv_file(const fs::path& file, Environment& env) {
    auto text = read_whole_file(file);
    return text && load_dotenv_text(*text, env);
}

// ---- load_config ---------------------------------------------------------------

// Defined here, where every area's settings struct is complete.
Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) = default;
Config::~Config() = default;

ConfigResult load_config() {
    ProcessEnvironment env;
    return load_config(env);
}

namespace {

bool is_loopback_ip(std::string_view ip) {
    if (ip == "::1") return true;
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= ip.size()) {
        auto dot = ip.find('.', pos);
        auto piece = ip.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        auto n = parse_integer<std::uint32_t>(piece);
        if (!n || *n > 255 || piece.empty() || piece.front() == '+') return false;
        if (parts == 0 && *n != 127) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::variant<std::vector<FetchTestHost>, std::string> parse_fetch_test_hosts(std::string_view text) {
    std::vector<FetchTestHost> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto comma = text.find(',', pos);
        auto entry = utf8::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
        if (entry.empty()) continue;
        auto bad = [&] {
            return "FETCH_GUARD_TEST_HOSTS: \"" + std::string(entry) +
                   "\" is not name.test=<loopback address>:<port>";
        };
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) return bad();
        FetchTestHost host;
        host.name = utf8::to_lower_ascii(utf8::trim(entry.substr(0, eq)));
        auto target = utf8::trim(entry.substr(eq + 1));
        if (host.name.size() <= 5 || !host.name.ends_with(".test") || host.name[host.name.size() - 6] == '.') return bad();
        for (char ch : host.name) {
            bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
            if (!ok) return bad();
        }
        std::string_view ip, port;
        if (target.starts_with('[')) {
            auto close = target.find("]:");
            if (close == std::string_view::npos) return bad();
            ip = target.substr(1, close - 1);
            port = target.substr(close + 2);
        } else {
            auto colon = target.rfind(':');
            if (colon == std::string_view::npos) return bad();
            ip = target.substr(0, colon);
            port = target.substr(colon + 1);
        }
        auto p = parse_integer<std::uint16_t>(port);
        if (!is_loopback_ip(ip) || !p || *p == 0 || port.front() == '+') return bad();
        host.ip = std::string(ip);
        host.port = *p;
        out.push_back(std::move(host));
    }
    return out;
}

ConfigResult load_config(Environment& env) {
    Config c;
    c.paths->repo_root = find_repo_root(env);

    if (is_regular(c.paths->repo_root / ".env")) {
        load_dotenv_file(c.paths->repo_root / ".env", env);
    } else if (auto cwd = canonical_dir(env.current_dir())) {
        for (const auto& dir : self_and_ancestors(*cwd)) {
            if (is_regular(dir / ".env")) {
                load_dotenv_file(dir / ".env", env);
                break;
            }
        }
    }

    std::string db = trimmed(env.get("DATABASE_URL"));
    if (db.empty()) {
        return std::string(
            "DATABASE_URL 未配置：请在项目根目录 .env 中设置 MySQL 连接串，例如\n"
            "DATABASE_URL=mysql+aiomysql://user:your_password@127.0.0.1:3306/notebook?charset=utf8mb4");
    }
    auto checked = check_database_url_scheme(db);
    if (!checked) return checked.error;
    c.db->database_url = std::move(*checked.url);

    auto secret = env.get("SECRET_KEY");
    if (!secret || secret->empty()) {
        return std::string("SECRET_KEY 未配置：请在项目根目录 .env 中设置 SECRET_KEY（≥32 字符随机串）");
    }
    c.secret->secret_key = *secret;
    c.user_backup->user_backup_seal_key = env.get("USER_BACKUP_SEAL_KEY").value_or("");
    c.user_backup->webdav_allowed_hosts = env.get("WEBDAV_ALLOWED_HOSTS").value_or("");

    c.server->host = env.get("HOST").value_or("0.0.0.0");
    if (auto v = env.get("PORT")) c.server->port = parse_integer<std::uint16_t>(*v).value_or(8002);

    c.paths->data_dir = path_rule(env, "PLK_DATA_DIR", c.paths->repo_root / "backend");
    c.paths->upload_dir = path_rule(env, "UPLOAD_DIR", c.paths->data_dir / "uploads");
    c.paths->spool_dir = c.paths->data_dir / ".spool";
    c.site->website_dir = c.paths->repo_root / "website";
    c.site->frontend_dist_dir = c.paths->repo_root / "frontend" / "dist";
    c.plugins->plugin_dist_dir = path_rule(env, "PLUGIN_DIST_DIR", c.paths->repo_root / "frontend" / "plugin-dist");
    c.brindle->brindle_up = strip_slash(env.get("BRINDLE_UP").value_or(std::string(kDefaultBrindleUp)));
    c.brindle->brindle_static_dir = path_rule(env, "BRINDLE_STATIC",
                                     parent_or_self(c.paths->repo_root) / kSiblingToolFolder / "backend" / "static");
    c.brindle->brindle_token = env.get("BRINDLE_TOKEN").value_or("");
    c.brindle->brindle_cloud_base = strip_slash(env.get("BRINDLE_CLOUD_BASE").value_or(""));

    auto fallback = env.get("PYTHON_FALLBACK_URL");
    if (!fallback) fallback = env.get("PYTHON_UPSTREAM");
    if (fallback) {
        auto url = strip_slash(std::string(utf8::trim(*fallback)));
        if (!url.empty()) c.python->python_fallback_url = std::move(url);
    }

    c.server->cors_origins.assign(std::begin(kBuiltinOrigins), std::end(kBuiltinOrigins));
    if (auto v = env.get("CORS_ORIGINS")) {
        std::string_view rest = *v;
        for (;;) {
            auto comma = rest.find(',');
            auto piece = utf8::trim(rest.substr(0, comma));
            auto& origins = c.server->cors_origins;
            if (!piece.empty() && std::find(origins.begin(), origins.end(), piece) == origins.end()) {
                origins.emplace_back(piece);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }

    c.accounts->token_expire_days = env_i64(env, "TOKEN_EXPIRE_DAYS", 30);
    c.accounts->invite_reward_inviter_points = env_i64(env, "INVITE_REWARD_INVITER_POINTS", 200);
    c.accounts->invite_reward_invitee_points = env_i64(env, "INVITE_REWARD_INVITEE_POINTS", 100);
    c.plugins->plugin_trial_days = env_i64(env, "PLUGIN_TRIAL_DAYS", 30);
    c.wordbook->vocab_checkin_points = env_i64(env, "VOCAB_CHECKIN_POINTS", 10);
    c.reading->book_done_points = env_i64(env, "BOOK_DONE_POINTS", 20);
    c.attachments->diagram_trash_retention_days = env_i64(env, "DIAGRAM_TRASH_RETENTION_DAYS", 30);
    c.attachments->attachment_trash_retention_days = env_i64(env, "ATTACHMENT_TRASH_RETENTION_DAYS", 30);
    c.attachments->note_attachment_max_mb = std::max<std::int64_t>(1, env_i64(env, "NOTE_ATTACHMENT_MAX_MB", 100));
    c.plugins->external_base_url = strip_slash(env.get("EXTERNAL_BASE_URL").value_or(""));
    if (auto v = env.get("TRUST_PROXY_HEADERS")) c.server->trust_proxy_headers = *v == "1";
    if (auto v = trimmed(env.get("TRUSTED_PROXIES")); !v.empty()) {
        // A peer let in by mistake could name any client: an entry that
        // reads as no address stops start-up.
        auto peers = http::parse_address_ranges(v);
        if (!peers.error.empty())
            return "TRUSTED_PROXIES: \"" + peers.error + "\" is not loopback, private, an address or a CIDR block";
        c.server->trusted_proxies.peers = std::move(peers.ranges);
    }
    c.server->trusted_proxies.hops =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(env_u64(env, "TRUSTED_PROXY_HOPS", 1), 1, 16));
    c.admin->admin_access_password = trimmed(env.get("ADMIN_ACCESS_PASSWORD"));
    c.admin->admin_access_password_hash = trimmed(env.get("ADMIN_ACCESS_PASSWORD_HASH"));
    c.admin->admin_access_ttl_hours = std::max<std::int64_t>(1, env_i64(env, "ADMIN_ACCESS_TTL_HOURS", 8));
    if (auto inst = trimmed(env.get("ADMIN_ACCESS_INSTANCE")); !inst.empty()) c.admin->admin_access_instance = inst;
    if (auto name = trimmed(env.get("ADMIN_USERNAME")); !name.empty()) c.accounts->admin_username = name;
    c.health->api_p95_budget_ms = env_u64(env, "API_P95_BUDGET_MS", 300);
    if (auto v = env.get("STORAGE_QUOTA_GB")) c.admin->storage_quota_gb = parse_double(*v).value_or(20.0);
    if (auto v = env.get("PERF_SAMPLES_MAX")) {
        if (auto n = parse_integer<std::uint64_t>(*v)) {
            c.health->perf_samples_max = static_cast<std::size_t>(std::max<std::uint64_t>(*n, 100));
        }
    }
    if (auto v = env.get("CLIENT_ERRORS_ENABLED")) c.health->client_errors_enabled = *v != "0";
    c.health->alert_webhook_url = trimmed(env.get("ALERT_WEBHOOK_URL"));
    c.health->alert_window_seconds = env_u64(env, "ALERT_WINDOW_SECONDS", 300);
    c.health->alert_5xx_threshold = env_u64(env, "ALERT_5XX_THRESHOLD", 10);
    c.health->alert_min_requests = env_u64(env, "ALERT_MIN_REQUESTS", 20);
    c.health->alert_client_error_threshold = env_u64(env, "ALERT_CLIENT_ERROR_THRESHOLD", 20);
    c.health->alert_cooldown_seconds = env_u64(env, "ALERT_COOLDOWN_SECONDS", 1800);
    if (auto v = env.get("RIDIZIZO_DESKTOP")) {
        // The desktop flag hands out a password-less session, so the usual
        // spellings of "off" must not turn it on.
        auto lower = utf8::to_lower_ascii(*v);
        c.accounts->ridizizo_desktop = !v->empty() && lower != "0" && lower != "false" && lower != "no" && lower != "off";
    }
    if (auto v = env.get("DB_MAX_CONNECTIONS")) {
        if (auto n = parse_integer<std::uint32_t>(*v)) c.db->db_max_connections = std::clamp<std::uint32_t>(*n, 5, 200);
    }
    c.db->db_user_max_connections =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(env_u64(env, "DB_USER_MAX_CONNECTIONS", 0), 200));
    c.db->db_connect_wait_secs = env_u64(env, "DB_CONNECT_WAIT_SECS", 30);
    // Only read here; the pool refuses values it does not know.
    c.db->db_ssl_mode = utf8::to_lower_ascii(utf8::trim(env.get("DB_SSL_MODE").value_or("disabled")));
    if (auto v = env.get("DB_LAZY_BOOT")) c.db->db_lazy_boot = *v == "1" || utf8::iequals_ascii(*v, "true");
    c.db->db_connect_timeout_secs = std::clamp<std::uint64_t>(env_u64(env, "DB_CONNECT_TIMEOUT_SECS", 10), 1, 3600);
    c.db->db_read_timeout_secs = std::clamp<std::uint64_t>(env_u64(env, "DB_READ_TIMEOUT_SECS", 60), 1, 3600);
    c.db->db_write_timeout_secs = std::clamp<std::uint64_t>(env_u64(env, "DB_WRITE_TIMEOUT_SECS", 60), 1, 3600);
    c.db->db_reconnect_wait_secs = std::min<std::uint64_t>(env_u64(env, "DB_RECONNECT_WAIT_SECS", 5), 30);
    c.db->db_idle_timeout_secs = std::clamp<std::uint64_t>(env_u64(env, "DB_IDLE_TIMEOUT_SECS", 600), 1, 3600);
    c.bodies->http_body_memory_mb = std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_MEMORY_MB", 160), 1, 1 << 20);
    // The shares inside it; the server keeps each within the one above it.
    c.bodies->http_body_user_memory_mb =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_USER_MEMORY_MB", 40), 1, 1 << 20);
    c.bodies->http_body_anon_memory_mb =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_ANON_MEMORY_MB", 16), 1, 1 << 20);
    c.bodies->http_body_address_memory_kb =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_ADDRESS_MEMORY_KB", 1024), 1, 1 << 30);
    // Spool files: in all, of one user (kept within that total), and the
    // free space they leave on the data directory (0: none kept).
    c.bodies->http_body_spool_mb = std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_SPOOL_MB", 1024), 1, 1 << 20);
    c.bodies->http_body_user_spool_mb =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_USER_SPOOL_MB", 264), 1, 1 << 20);
    c.bodies->http_body_spool_free_mb =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_SPOOL_FREE_MB", 1024), 0, 1 << 30);
    if (auto v = env.get("DATA_DIR_TEST_VOLUME_MB"); v && !trimmed(v).empty()) {
        auto n = parse_integer<std::uint64_t>(trimmed(v));
        if (!n) return "DATA_DIR_TEST_VOLUME_MB: \"" + std::string(*v) + "\" is not a number of MiB";
        c.bodies->data_dir_test_volume_mb = std::min<std::uint64_t>(*n, 1ull << 30);
    }
    c.bodies->http_body_hold_secs = std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_HOLD_SECS", 600), 0, 86400);
    c.bodies->http_body_min_rate = env_u64(env, "HTTP_BODY_MIN_RATE", 1024);
    c.bodies->http_body_rate_window_secs =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_BODY_RATE_WINDOW_SECS", 30), 1, 3600);
    // 0: from the file limit, at start-up.
    c.connections->http_max_connections = std::min<std::uint64_t>(env_u64(env, "HTTP_MAX_CONNECTIONS", 0), 1 << 20);
    c.connections->http_address_max_connections =
        std::min<std::uint64_t>(env_u64(env, "HTTP_ADDRESS_MAX_CONNECTIONS", 0), 1 << 20);
    c.connections->http_user_max_websockets =
        std::clamp<std::uint64_t>(env_u64(env, "HTTP_USER_MAX_WEBSOCKETS", 32), 1, 1 << 20);
    c.connections->http_anonymous_rate = std::min<std::uint64_t>(env_u64(env, "HTTP_ANONYMOUS_RATE", 1000), 1'000'000);
    auto test_hosts = parse_fetch_test_hosts(trimmed(env.get("FETCH_GUARD_TEST_HOSTS")));
    if (auto* err = std::get_if<std::string>(&test_hosts)) return *err;
    c.fetch->fetch_guard_test_hosts = std::move(std::get<std::vector<FetchTestHost>>(test_hosts));
    c.fetch->fetch_slots =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(env_u64(env, "FETCH_SLOTS", 32), 1, 1024));
    c.fetch->fetch_user_slots = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(env_u64(env, "FETCH_USER_SLOTS", 8), 1, c.fetch->fetch_slots));
    c.fetch->fetch_address_slots = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(env_u64(env, "FETCH_ADDRESS_SLOTS", 4), 1, c.fetch->fetch_user_slots));
    c.web_capture->link_previews_per_minute = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(env_u64(env, "LINK_PREVIEWS_PER_MINUTE", 60), 1, 100000));
    for (auto key : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        auto v = trimmed(env.get(key));
        if (!v.empty() && platform::is_usable_proxy_url(v)) {
            c.fetch->fetch_proxy_url = v;
            break;
        }
    }

    if (auto v = trimmed(env.get("CALENDAR_WEATHER_URL")); !v.empty()) c.calendar->calendar_weather_url = v;
    if (auto v = trimmed(env.get("CALENDAR_GEOCODE_URL")); !v.empty()) c.calendar->calendar_geocode_url = v;
    c.collab->collab_watch_secs = std::clamp<std::uint64_t>(env_u64(env, "COLLAB_WATCH_SECS", 30), 1, 30);
    c.notes->note_write_wait_secs = std::clamp<std::uint64_t>(env_u64(env, "NOTE_WRITE_WAIT_SECS", 15), 1, 3600);
    c.answers->large_answer_memory_mb = std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_MEMORY_MB", 96), 1, 1 << 20);
    c.answers->large_answer_user_memory_mb = std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_USER_MEMORY_MB", 24), 1,
                                                                       c.answers->large_answer_memory_mb);
    c.answers->large_answer_builders = std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_BUILDERS", 8), 1, 1024);
    c.answers->large_answer_user_builders = std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_USER_BUILDERS", 2), 1,
                                                                      c.answers->large_answer_builders);
    c.answers->large_answer_wait_secs = std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_WAIT_SECS", 30), 1, 3600);
    c.answers->large_answer_min_rate = env_u64(env, "LARGE_ANSWER_MIN_RATE", 16 * 1024);
    c.answers->large_answer_rate_window_secs =
        std::clamp<std::uint64_t>(env_u64(env, "LARGE_ANSWER_RATE_WINDOW_SECS", 10), 1, 3600);

    return c;
}

}  // namespace pagelark
