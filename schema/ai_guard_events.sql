CREATE TABLE ai_guard_events (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  scene VARCHAR(32) NOT NULL DEFAULT '',
  note_id BIGINT NULL,
  rule VARCHAR(64) NOT NULL DEFAULT '',
  excerpt VARCHAR(255) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_ai_guard_events_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
