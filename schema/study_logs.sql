-- Minutes studied per day and subject.
CREATE TABLE study_logs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  day VARCHAR(10) NOT NULL,
  subject VARCHAR(64) NOT NULL DEFAULT '',
  minutes INT NULL DEFAULT 0,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_study_logs_user_day_subject (user_id, day, subject),
  KEY idx_study_logs_user (user_id, day)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
