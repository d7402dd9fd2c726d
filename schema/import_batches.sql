-- One row per applied import; token (at most 64 characters) lets the failed
-- items be retried; warnings and summary hold JSON texts.
CREATE TABLE import_batches (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  source VARCHAR(32) NOT NULL DEFAULT '',
  filename VARCHAR(255) NOT NULL DEFAULT '',
  root_category VARCHAR(64) NOT NULL DEFAULT '',
  strategy VARCHAR(16) NOT NULL DEFAULT 'skip',
  total INT NOT NULL DEFAULT 0,
  created_count INT NOT NULL DEFAULT 0,
  updated_count INT NOT NULL DEFAULT 0,
  skipped_count INT NOT NULL DEFAULT 0,
  failed_count INT NOT NULL DEFAULT 0,
  cats_created INT NOT NULL DEFAULT 0,
  truncated INT NOT NULL DEFAULT 0,
  status VARCHAR(16) NOT NULL DEFAULT 'completed',
  warnings LONGTEXT NULL,
  token VARCHAR(64) NOT NULL DEFAULT '',
  summary LONGTEXT NULL,
  created_at DATETIME NULL,
  finished_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_import_batches_user (user_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
