-- One row per finished round of a book; never changed once written.
CREATE TABLE reading_completions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NOT NULL,
  round_no INT NOT NULL,
  finished_at DATETIME NULL,
  client_day VARCHAR(10) NULL,
  tz VARCHAR(64) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_reading_completions_round (user_id, note_id, round_no),
  KEY idx_reading_completions_user (user_id, finished_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
