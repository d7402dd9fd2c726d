CREATE TABLE batch_operation_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  batch_id BIGINT NOT NULL,
  note_id BIGINT NULL,
  title VARCHAR(200) NULL,
  status VARCHAR(32) NOT NULL DEFAULT '',
  error VARCHAR(255) NULL,
  old_values LONGTEXT NULL,
  new_values LONGTEXT NULL,
  undo_status VARCHAR(32) NOT NULL DEFAULT '',
  undo_reason TEXT NULL,
  undone_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_batch_operation_items_batch (batch_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
