CREATE TABLE feedback_likes (
  id BIGINT NOT NULL AUTO_INCREMENT,
  feedback_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_feedback_likes_feedback_user (feedback_id, user_id),
  KEY idx_feedback_likes_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
