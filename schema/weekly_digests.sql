CREATE TABLE weekly_digests (
  id BIGINT NOT NULL AUTO_INCREMENT,
  week_key VARCHAR(16) NOT NULL,
  title VARCHAR(255) NOT NULL,
  payload JSON NOT NULL,
  published TINYINT NULL DEFAULT 0,
  published_at DATETIME NULL,
  mail_result TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_weekly_digests_week (week_key),
  KEY idx_weekly_digests_published (published, published_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
