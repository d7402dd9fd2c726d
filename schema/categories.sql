-- The folder tree of a user's categories. name is limited to 64 characters:
-- note creation cuts names to that length and the save refuses longer ones;
-- names compare byte for byte.
CREATE TABLE categories (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  name VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  color VARCHAR(32) NULL,
  parent_id BIGINT NULL,
  is_pinned TINYINT NOT NULL DEFAULT 0,
  sort_order INT NULL,
  icon VARCHAR(255) NULL,
  cover_url VARCHAR(2048) NULL,
  description TEXT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT 'folder',
  config LONGTEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_categories_user_name (user_id, name),
  KEY idx_categories_user_parent (user_id, parent_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
