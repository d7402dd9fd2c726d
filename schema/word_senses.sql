CREATE TABLE word_senses (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  word_id BIGINT NOT NULL,
  gloss TEXT NOT NULL,
  note_id BIGINT NULL,
  context TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_word_senses_user (user_id),
  KEY idx_word_senses_user_word (user_id, word_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
