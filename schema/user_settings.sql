CREATE TABLE user_settings (
  user_id BIGINT NOT NULL,
  settings LONGTEXT NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
