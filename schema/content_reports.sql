CREATE TABLE content_reports (
  id BIGINT NOT NULL AUTO_INCREMENT,
  share_id BIGINT NULL,
  share_token VARCHAR(64) NULL,
  reporter_id BIGINT NULL,
  reason VARCHAR(64) NOT NULL DEFAULT '',
  detail TEXT NULL,
  status VARCHAR(32) NOT NULL DEFAULT 'pending',
  action VARCHAR(32) NULL,
  handle_note TEXT NULL,
  handled_by BIGINT NULL,
  handled_at DATETIME NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_content_reports_reporter (reporter_id),
  KEY idx_content_reports_status (status, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
