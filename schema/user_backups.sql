-- One row per user: the WebDAV target of the user's own backups (the
-- password sealed, never in clear), the schedule, and the record of the runs.
CREATE TABLE user_backups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  webdav_url VARCHAR(255) NOT NULL DEFAULT '',
  webdav_username VARCHAR(128) NOT NULL DEFAULT '',
  webdav_password TEXT NOT NULL,
  webdav_dir VARCHAR(255) NOT NULL DEFAULT 'Pagelark-Backup',
  auto_enabled TINYINT(1) NOT NULL DEFAULT 0,
  schedule_hour INT NULL DEFAULT 3,
  keep_count INT NULL DEFAULT 10,
  include_assets TINYINT(1) NOT NULL DEFAULT 0,
  running TINYINT(1) NOT NULL DEFAULT 0,
  last_run_at DATETIME NULL,
  last_success_at DATETIME NULL,
  last_status VARCHAR(16) NULL,
  last_error TEXT NULL,
  last_size BIGINT NULL,
  last_note_count BIGINT NULL,
  last_history LONGTEXT NULL,
  created_at DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uq_user_backups_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
