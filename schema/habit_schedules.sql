CREATE TABLE habit_schedules (
  id BIGINT NOT NULL AUTO_INCREMENT,
  habit_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  effective_from DATE NOT NULL,
  kind VARCHAR(32) NOT NULL,
  target DOUBLE NOT NULL DEFAULT 0,
  unit VARCHAR(32) NULL,
  plan_type VARCHAR(32) NOT NULL,
  weekdays VARCHAR(255) NULL,
  pauses TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_habit_schedules_habit (habit_id, effective_from)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
