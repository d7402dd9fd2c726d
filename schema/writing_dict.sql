CREATE TABLE writing_dict (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  term VARCHAR(255) NOT NULL,
  alternatives TEXT NULL,
  note TEXT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  ignored_notes TEXT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_writing_dict_user_term (user_id, term)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
