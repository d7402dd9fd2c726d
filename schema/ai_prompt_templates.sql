CREATE TABLE ai_prompt_templates (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  content TEXT NOT NULL,
  scope VARCHAR(16) NOT NULL DEFAULT 'selection',
  output_format VARCHAR(32) NOT NULL DEFAULT '',
  favorite INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_ai_prompt_templates_user (user_id, favorite, updated_at, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
