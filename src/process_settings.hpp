#pragma once
// Config: the settings of the whole process, as load_config (config.hpp)
// read them at start-up. Light: most of the program reads these and none of
// the loader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/boxed.hpp"

namespace pagelark {

// Each area's settings live in a struct of that area's own header; Config
// names them only here, so adding one area's setting rebuilds that area and
// the reader (config.cpp) alone.
struct AccountSettings;
struct AdminSettings;
struct AnswerSettings;
struct AttachmentSettings;
struct BodySettings;
struct BrindleSettings;
struct CalendarSettings;
struct CollabSettings;
struct ConnectionSettings;
struct DbSettings;
struct FetchSettings;
struct FetchTestHost;
struct HealthSettings;
struct NoteSettings;
struct PluginSettings;
struct PythonSettings;
struct ReadingSettings;
struct UserBackupSettings;
struct WebCaptureSettings;
struct WordbookSettings;

// The settings that every area shares: where the process runs, its files,
// its database and its secret.
struct Config {
    Config();
    Config(const Config&);
    Config(Config&&);
    Config& operator=(const Config&);
    Config& operator=(Config&&);
    ~Config();

    std::filesystem::path repo_root;
    std::string database_url;
    std::string secret_key;
    std::string host;
    std::uint16_t port = 8002;
    std::filesystem::path data_dir;
    std::filesystem::path upload_dir;
    // <data dir>/.spool: request bodies and archives while they are written,
    // swept at start-up; empty: the system's temporary folder.
    std::filesystem::path spool_dir;
    std::filesystem::path website_dir;
    std::filesystem::path frontend_dist_dir;
    std::vector<std::string> cors_origins;
    bool trust_proxy_headers = true;

    Boxed<AccountSettings> accounts;
    Boxed<AdminSettings> admin;
    Boxed<AnswerSettings> answers;
    Boxed<AttachmentSettings> attachments;
    Boxed<BodySettings> bodies;
    Boxed<BrindleSettings> brindle;
    Boxed<CalendarSettings> calendar;
    Boxed<CollabSettings> collab;
    Boxed<ConnectionSettings> connections;
    Boxed<DbSettings> db;
    Boxed<FetchSettings> fetch;
    Boxed<HealthSettings> health;
    Boxed<NoteSettings> notes;
    Boxed<PluginSettings> plugins;
    Boxed<PythonSettings> python;
    Boxed<ReadingSettings> reading;
    Boxed<UserBackupSettings> user_backup;
    Boxed<WebCaptureSettings> web_capture;
    Boxed<WordbookSettings> wordbook;
};

}  // namespace pagelark
