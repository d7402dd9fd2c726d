-- One row per user and book note; no row means no status. finished_at is set
-- while the status is "done".
CREATE TABLE reading_status (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NOT NULL,
  status VARCHAR(16) NOT NULL,
  finished_at DATETIME NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_reading_status_user_note (user_id, note_id),
  KEY idx_reading_status_user_status (user_id, status, finished_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
