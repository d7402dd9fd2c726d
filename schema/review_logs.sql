-- One review of a word: the rating given, the schedule it produced and the
-- card's state before it (for the undo).
CREATE TABLE review_logs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  word_id BIGINT NOT NULL,
  rating INT NULL,
  mode VARCHAR(32) NULL,
  hint_used TINYINT NOT NULL DEFAULT 0,
  easiness FLOAT NULL,
  `interval` INT NULL,
  due VARCHAR(10) NULL,
  client_event_id VARCHAR(64) NULL,
  created_at DATETIME NULL,
  prev_easiness FLOAT NULL,
  prev_interval INT NULL,
  prev_due VARCHAR(10) NULL,
  prev_repetitions INT NULL,
  prev_lapses INT NULL,
  prev_last_review_at DATETIME NULL,
  prev_first_reviewed_on VARCHAR(10) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_review_logs_user_event (user_id, client_event_id),
  KEY idx_review_logs_user (user_id),
  KEY idx_review_logs_word (word_id),
  KEY idx_review_logs_user_word (user_id, word_id, id),
  KEY idx_review_logs_user_created (user_id, created_at),
  KEY idx_review_logs_word_created (word_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
