-- Accounts. Booleans are TINYINT (0 false).
CREATE TABLE users (
  id BIGINT NOT NULL AUTO_INCREMENT,
  username VARCHAR(64) NOT NULL,
  nickname VARCHAR(64) NULL,
  password_hash VARCHAR(255) NOT NULL,
  avatar_url VARCHAR(512) NULL,
  email VARCHAR(255) NULL,
  email_verified TINYINT NOT NULL DEFAULT 0,
  points INT NOT NULL DEFAULT 0,
  invite_code VARCHAR(32) NULL,
  invited_by BIGINT NULL,
  bio TEXT NULL,
  totp_secret VARCHAR(64) NULL,
  totp_enabled TINYINT NOT NULL DEFAULT 0,
  token_version INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_users_username (username),
  KEY idx_users_invite_code (invite_code),
  KEY idx_users_invited_by (invited_by),
  KEY idx_users_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
