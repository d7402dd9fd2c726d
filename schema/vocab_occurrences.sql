CREATE TABLE vocab_occurrences (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  word VARCHAR(255) NOT NULL,
  note_id BIGINT NULL,
  note_title VARCHAR(255) NULL,
  page INT NULL,
  quote TEXT NULL,
  prefix TEXT NULL,
  suffix TEXT NULL,
  start_offset INT NULL,
  sentence TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_vocab_occurrences_user (user_id),
  KEY idx_vocab_occurrences_user_word (user_id, word, created_at, id),
  KEY idx_vocab_occurrences_user_note (user_id, note_id, start_offset)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
