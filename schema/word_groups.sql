CREATE TABLE word_groups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_word_groups_user (user_id),
  KEY idx_word_groups_user_created (user_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
