CREATE TABLE client_errors (
  id BIGINT NOT NULL AUTO_INCREMENT,
  kind VARCHAR(32) NOT NULL,
  version VARCHAR(64) NULL,
  platform VARCHAR(64) NULL,
  message TEXT NULL,
  stack MEDIUMTEXT NULL,
  page VARCHAR(1024) NULL,
  trail MEDIUMTEXT NULL,
  user_agent VARCHAR(512) NULL,
  created_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_client_errors_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
