CREATE TABLE feedback_subtasks (
  id BIGINT NOT NULL AUTO_INCREMENT,
  feedback_id BIGINT NOT NULL,
  content VARCHAR(300) NOT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'todo',
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_feedback_subtasks_feedback (feedback_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
