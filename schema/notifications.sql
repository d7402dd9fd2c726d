CREATE TABLE notifications (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  `type` VARCHAR(32) NOT NULL,
  actor_id BIGINT NULL,
  title VARCHAR(160) NOT NULL,
  body TEXT NULL,
  link VARCHAR(200) NULL,
  points INT NULL,
  mentioned TINYINT NOT NULL DEFAULT 0,
  is_read TINYINT NOT NULL DEFAULT 0,
  sys_notify_token VARCHAR(64) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_notifications_user (user_id),
  KEY idx_notifications_user_read (user_id, is_read, id),
  KEY idx_notifications_user_mentioned (user_id, mentioned, id),
  KEY idx_notifications_user_token (user_id, sys_notify_token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
