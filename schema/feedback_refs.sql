CREATE TABLE feedback_refs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  feedback_id BIGINT NOT NULL,
  subtask_id BIGINT NULL,
  kind VARCHAR(16) NOT NULL,
  value VARCHAR(200) NOT NULL,
  note VARCHAR(300) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_feedback_refs_feedback (feedback_id, id),
  KEY idx_feedback_refs_subtask (subtask_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
