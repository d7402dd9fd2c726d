CREATE TABLE note_share_likes (
  id BIGINT NOT NULL AUTO_INCREMENT,
  share_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_note_share_likes_share_user (share_id, user_id),
  KEY idx_note_share_likes_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
