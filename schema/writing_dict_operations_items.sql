CREATE TABLE writing_dict_operations_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  operation_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  note_id BIGINT NOT NULL,
  note_title VARCHAR(500) NOT NULL DEFAULT '',
  term_id BIGINT NOT NULL,
  term VARCHAR(255) NOT NULL DEFAULT '',
  replaced BIGINT NOT NULL DEFAULT 0,
  before_content LONGTEXT NOT NULL,
  after_content LONGTEXT NOT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_writing_dict_operations_items_op (operation_id, id),
  KEY idx_writing_dict_operations_items_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
