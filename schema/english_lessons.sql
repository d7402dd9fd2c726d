CREATE TABLE english_lessons (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  scene VARCHAR(255) NOT NULL DEFAULT '',
  level VARCHAR(32) NOT NULL DEFAULT '',
  content LONGTEXT NOT NULL,
  learned LONGTEXT NOT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_english_lessons_user (user_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
