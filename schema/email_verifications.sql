CREATE TABLE email_verifications (
  id BIGINT NOT NULL AUTO_INCREMENT,
  email VARCHAR(255) NOT NULL,
  code VARCHAR(32) NULL,
  purpose VARCHAR(32) NOT NULL DEFAULT '',
  attempts INT NOT NULL DEFAULT 0,
  used_at DATETIME NULL,
  expires_at DATETIME NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_email_verifications_email (email),
  KEY idx_email_verifications_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
