CREATE TABLE template_usage (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_id VARCHAR(80) NOT NULL,
  user_id BIGINT NOT NULL,
  source VARCHAR(16) NOT NULL DEFAULT 'center',
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_template_usage_template (template_id),
  KEY idx_template_usage_user (user_id),
  KEY idx_template_usage_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
