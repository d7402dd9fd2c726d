-- One row per draft an import handled; ix is the draft's position in the
-- staged list, unique within a batch (a retry updates the row of its ix).
CREATE TABLE import_batch_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  batch_id BIGINT NOT NULL,
  ix INT NOT NULL,
  src VARCHAR(255) NOT NULL DEFAULT '',
  title VARCHAR(200) NOT NULL DEFAULT '',
  final_title VARCHAR(200) NULL,
  note_id BIGINT NULL,
  path VARCHAR(255) NOT NULL DEFAULT '',
  category_path VARCHAR(255) NULL,
  action VARCHAR(16) NOT NULL,
  time_preserved TINYINT NULL,
  truncated TINYINT NOT NULL DEFAULT 0,
  checks LONGTEXT NULL,
  error VARCHAR(255) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_import_batch_items_batch_ix (batch_id, ix)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
