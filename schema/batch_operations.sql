CREATE TABLE batch_operations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  op_type VARCHAR(32) NOT NULL,
  summary VARCHAR(500) NULL,
  payload LONGTEXT NULL,
  total INT NOT NULL DEFAULT 0,
  success_count INT NOT NULL DEFAULT 0,
  failed_count INT NOT NULL DEFAULT 0,
  status VARCHAR(32) NOT NULL DEFAULT '',
  result_note_id BIGINT NULL,
  created_at DATETIME NULL,
  undone_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_batch_operations_user (user_id, created_at),
  KEY idx_batch_operations_user_id (user_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
