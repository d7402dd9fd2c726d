-- Files moved out of the upload tree and the e-book folder into
-- <data dir>/attachment_trash/<user id>/, with what a restore needs to rebuild
-- their rows. trash_path is relative to the trash folder.
CREATE TABLE attachment_trash (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT '',
  rel_path VARCHAR(768) NOT NULL DEFAULT '',
  trash_path VARCHAR(768) NOT NULL DEFAULT '',
  original_name VARCHAR(255) NULL,
  mime_type VARCHAR(255) NULL,
  size BIGINT NULL,
  meta TEXT NULL,
  deleted_at DATETIME NULL,
  purge_after DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_attachment_trash_user (user_id, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
