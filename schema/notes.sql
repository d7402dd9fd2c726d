-- content holds up to several hundred thousand characters; properties is a
-- JSON object kept as text, byte for byte.
CREATE TABLE notes (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NULL,
  title VARCHAR(500) NOT NULL DEFAULT '',
  content LONGTEXT NULL,
  category VARCHAR(255) NULL,
  tags TEXT NULL,
  is_pinned TINYINT NULL DEFAULT 0,
  importance INT NOT NULL DEFAULT 0,
  icon VARCHAR(255) NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  deleted_at DATETIME NULL,
  archived_at DATETIME NULL,
  source_note_id BIGINT NULL,
  is_locked TINYINT NOT NULL DEFAULT 0,
  client_ref VARCHAR(128) NULL,
  properties LONGTEXT NULL,
  source_url VARCHAR(2048) NULL,
  read_status VARCHAR(32) NOT NULL DEFAULT '',
  origin VARCHAR(32) NOT NULL DEFAULT '',
  process_status VARCHAR(32) NOT NULL DEFAULT '',
  cover_url VARCHAR(2048) NULL,
  source_status VARCHAR(32) NOT NULL DEFAULT '',
  source_checked_at DATETIME NULL,
  source_ok_at DATETIME NULL,
  source_new_url VARCHAR(2048) NULL,
  collect_folder VARCHAR(255) NULL,
  -- When a sync push applied an edit whose own time lies before the push.
  sync_pushed_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_notes_user_live (user_id, deleted_at, updated_at),
  KEY idx_notes_user_category (user_id, category),
  KEY idx_notes_user_client_ref (user_id, client_ref),
  KEY idx_notes_source_note (source_note_id),
  KEY idx_notes_user_sync_pushed (user_id, sync_pushed_at),
  KEY idx_notes_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- The note list: live, unarchived notes of an owner in list order. Stored in
-- that (descending) order so a keyset page is a forward range whose cursor
-- test runs on the index before any row (and its body) is read.
CREATE INDEX idx_notes_user_list ON notes (user_id, deleted_at, archived_at, is_pinned DESC, updated_at DESC, id DESC);
