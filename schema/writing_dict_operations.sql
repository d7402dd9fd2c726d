CREATE TABLE writing_dict_operations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'done',
  notes_changed BIGINT NOT NULL DEFAULT 0,
  replaced_total BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  undone_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_writing_dict_operations_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
