CREATE TABLE website_visits (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ip VARCHAR(64) NOT NULL,
  user_agent TEXT NULL,
  path VARCHAR(255) NOT NULL,
  referer TEXT NULL,
  created_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_website_visits_created (created_at),
  KEY idx_website_visits_ip (ip, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
