CREATE TABLE ai_calls (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  scene VARCHAR(32) NOT NULL DEFAULT '',
  model VARCHAR(255) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'ok',
  error VARCHAR(255) NULL,
  elapsed_ms INT NOT NULL DEFAULT 0,
  est_prompt_tokens INT NULL,
  prompt_tokens INT NULL,
  completion_tokens INT NULL,
  total_tokens INT NULL,
  request_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_ai_calls_user (user_id, id),
  UNIQUE KEY uq_ai_calls_user_request (user_id, request_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
