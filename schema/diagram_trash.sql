-- Flowchart and mind-map blocks a client cut from a note, kept as opaque text
-- until restored, deleted or past purge_after at the owner's next listing.
CREATE TABLE diagram_trash (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT '',
  note_id BIGINT NULL,
  doc_id VARCHAR(64) NOT NULL DEFAULT '',
  title VARCHAR(255) NOT NULL DEFAULT '',
  note_title VARCHAR(255) NOT NULL DEFAULT '',
  fence_block LONGTEXT NOT NULL DEFAULT '',
  size BIGINT NOT NULL DEFAULT 0,
  deleted_at DATETIME NULL,
  purge_after DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_diagram_trash_user (user_id, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
