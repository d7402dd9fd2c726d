-- Per-key JSON documents of a user (word list, calendar, client data).
-- One row per (user_id, key): concurrent writers rely on the unique key.
CREATE TABLE user_data (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  `key` VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  data LONGTEXT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_user_data_user_key (user_id, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
