CREATE TABLE habit_days (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  habit_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  local_date DATE NOT NULL,
  plan_json TEXT NULL,
  value DOUBLE NOT NULL DEFAULT 0,
  skipped TINYINT(1) NOT NULL DEFAULT 0,
  note TEXT NULL,
  backfill TINYINT(1) NOT NULL DEFAULT 0,
  recorded_at DATETIME NULL,
  revision BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_habit_days_user_habit_date (user_id, habit_id, local_date),
  KEY idx_habit_days_user_date (user_id, local_date),
  KEY idx_habit_days_habit (habit_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
