#pragma once
// Config: the settings of the whole process, as load_config (config.hpp)
// read them at start-up. Light: most of the program reads these and none of
// the loader.
#include "core/boxed.hpp"

namespace pagelark {

// Each group of settings lives in a struct of its own header, an area's in
// that area's folder; Config names them only here, so adding or changing one
// setting rebuilds the files that read its group and the reader (config.cpp)
// alone.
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
struct PathSettings;
struct PluginSettings;
struct PythonSettings;
struct ReadingSettings;
struct SecretSettings;
struct ServerSettings;
struct SiteSettings;
struct UserBackupSettings;
struct WebCaptureSettings;
struct WordbookSettings;

// The settings of the whole process, by group: its files (paths), its
// secret, how it meets its clients (server), the front ends it serves
// (site), its database (db), then each area's.
struct Config {
    Config();
    Config(const Config&);
    Config(Config&&);
    Config& operator=(const Config&);
    Config& operator=(Config&&);
    ~Config();

    Boxed<PathSettings> paths;
    Boxed<SecretSettings> secret;
    Boxed<ServerSettings> server;
    Boxed<SiteSettings> site;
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
