CREATE TABLE vocab_entries (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NULL,
  page INT NULL,
  word VARCHAR(255) NOT NULL,
  context TEXT NULL,
  translation TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_vocab_entries_user_word (user_id, word),
  KEY idx_vocab_entries_user_created (user_id, created_at),
  KEY idx_vocab_entries_note (note_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
