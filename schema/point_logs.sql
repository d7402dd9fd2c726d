CREATE TABLE point_logs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  amount INT NOT NULL,
  reason VARCHAR(64) NOT NULL,
  feedback_id BIGINT NULL,
  plugin_id VARCHAR(64) NULL,
  share_id BIGINT NULL,
  note VARCHAR(255) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_point_logs_user (user_id, created_at, id),
  KEY idx_point_logs_user_reason (user_id, reason),
  KEY idx_point_logs_created (created_at, id),
  KEY idx_point_logs_reason_feedback (reason, feedback_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
