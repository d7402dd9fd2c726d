CREATE TABLE note_attachments (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NULL,
  rel_path VARCHAR(768) NOT NULL,
  original_name VARCHAR(500) NULL,
  ext VARCHAR(32) NOT NULL DEFAULT '',
  mime_type VARCHAR(255) NOT NULL DEFAULT '',
  size BIGINT NOT NULL DEFAULT 0,
  sha256 CHAR(64) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_note_attachments_rel_path (rel_path),
  KEY idx_note_attachments_note (note_id),
  KEY idx_note_attachments_user (user_id, sha256)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
