-- One row per +08:00 day, written by the administrator's storage report.
CREATE TABLE storage_snapshots (
  id BIGINT NOT NULL AUTO_INCREMENT,
  day DATE NOT NULL,
  uploads_bytes BIGINT NULL,
  db_bytes BIGINT NULL,
  disk_free_bytes BIGINT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_storage_snapshots_day (day)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
