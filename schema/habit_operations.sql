CREATE TABLE habit_operations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  operation_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  habit_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  local_date DATE NOT NULL,
  action VARCHAR(32) NOT NULL,
  params TEXT NULL,
  base_revision BIGINT NULL,
  previous_value DOUBLE NOT NULL DEFAULT 0,
  applied TINYINT(1) NOT NULL DEFAULT 1,
  result_value DOUBLE NULL,
  client_tz VARCHAR(64) NULL,
  source VARCHAR(16) NOT NULL DEFAULT 'web',
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_habit_operations_user_op (user_id, operation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
