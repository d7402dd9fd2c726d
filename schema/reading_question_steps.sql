CREATE TABLE reading_question_steps (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  question_id BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT 'thought',
  content TEXT NOT NULL,
  ev_note_id BIGINT NULL,
  ev_page INT NULL,
  ev_quote TEXT NULL,
  ev_prefix TEXT NULL,
  ev_suffix TEXT NULL,
  ev_offset INT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_reading_question_steps_user (user_id),
  KEY idx_reading_question_steps_question (question_id, created_at, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
