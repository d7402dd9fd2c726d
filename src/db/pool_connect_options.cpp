// The connect options read from DATABASE_URL and DB_SSL_MODE, with the
// start-up messages that refuse them. Kept apart from the connection's own
// file so that only this one parses URLs.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "db/pool.hpp"

namespace pagelark::db {

ConnectOptions build_mysql_connect_options(std::string_view database_url,
                                           std::string_view ssl_mode) {
    auto parsed = boost::urls::parse_uri(database_url);
    if (!parsed) throw PoolOpenError("解析 DATABASE_URL 失败: " + parsed.error().message());
    auto url = *parsed;  // the query string is ignored from here on

    ConnectOptions o;
    if (url.scheme() != "mysql")
        throw PoolOpenError(fmt::format("构造 MySQL 连接选项失败: unsupported URL scheme \"{}\"",
                                        std::string(url.scheme())));
    if (url.has_authority()) {
        std::string host = url.host_address();
        if (url.host_type() == boost::urls::host_type::ipv6 && host.size() > 2 &&
            host.front() == '[')
            host = host.substr(1, host.size() - 2);
        if (!host.empty()) o.host = host;
        if (url.has_port()) {
            auto port = url.port();
            unsigned long n = 0;
            bool ok = !port.empty() && port.size() <= 5;
            for (char c : port) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + static_cast<unsigned long>(c - '0');
            }
            if (!ok || n == 0 || n > 65535)
                throw PoolOpenError(
                    fmt::format("构造 MySQL 连接选项失败: invalid port \"{}\"", std::string(port)));
            o.port = static_cast<unsigned>(n);
        }
        if (url.has_userinfo()) {
            std::string user = url.user();
            if (!user.empty()) o.user = user;
            if (url.has_password()) o.password = std::string(url.password());
        }
    }
    std::string path = url.path();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.find('/') != std::string::npos)
        throw PoolOpenError("构造 MySQL 连接选项失败: the database name must be one path segment");
    o.database = path;

    std::string mode(ssl_mode);
    for (auto& c : mode) {
        if (c == '-') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (mode.empty() || mode == "disabled") {
        o.tls = ConnectOptions::Tls::Disabled;
    } else if (mode == "preferred") {
        o.tls = ConnectOptions::Tls::Preferred;
    } else if (mode == "required") {
        o.tls = ConnectOptions::Tls::Required;
    } else if (mode == "verify_ca") {
        o.tls = ConnectOptions::Tls::VerifyCa;
    } else if (mode == "verify_identity") {
        o.tls = ConnectOptions::Tls::VerifyIdentity;
    } else {
        throw PoolOpenError(fmt::format(
            "无效的 DB_SSL_MODE: {}（可选 disabled、preferred、required、verify_ca、verify_identity）",
            std::string(ssl_mode)));
    }
    return o;
}

}  // namespace pagelark::db
