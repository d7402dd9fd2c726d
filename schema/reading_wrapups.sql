-- One wrap-up per user and reading session; session keys compare exactly
-- (letter case and accents matter).
CREATE TABLE reading_wrapups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NOT NULL,
  session_key VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  page INT NULL,
  total INT NULL,
  percent INT NULL,
  chapter VARCHAR(200) NULL,
  takeaway VARCHAR(500) NULL,
  next_intent VARCHAR(300) NULL,
  minutes INT NULL,
  client_day VARCHAR(10) NULL,
  tz VARCHAR(64) NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_reading_wrapups_session (user_id, session_key),
  KEY idx_reading_wrapups_note (user_id, note_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
