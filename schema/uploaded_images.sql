CREATE TABLE uploaded_images (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NULL,
  filename VARCHAR(255) NOT NULL,
  path VARCHAR(768) NULL,
  purpose VARCHAR(32) NOT NULL DEFAULT '',
  original_name VARCHAR(500) NULL,
  mime_type VARCHAR(255) NULL,
  content_hash CHAR(64) NULL,
  size INT NULL,
  width INT NULL,
  height INT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_uploaded_images_user_hash (user_id, content_hash),
  KEY idx_uploaded_images_user_purpose (user_id, purpose, created_at),
  KEY idx_uploaded_images_path (path)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
