CREATE TABLE note_source_snapshots (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NULL,
  note_id BIGINT NOT NULL,
  url VARCHAR(2048) NOT NULL,
  content LONGTEXT NOT NULL,
  meta LONGTEXT NULL,
  content_hash CHAR(64) NOT NULL,
  version INT NOT NULL DEFAULT 1,
  is_current TINYINT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_note_source_snapshots_note (note_id, is_current, version),
  KEY idx_note_source_snapshots_user_url (user_id, is_current, url(191))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
