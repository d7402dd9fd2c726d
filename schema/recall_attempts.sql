-- One answer to a recall card.
CREATE TABLE recall_attempts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  card_id BIGINT NOT NULL,
  topic VARCHAR(255) NULL,
  result VARCHAR(16) NOT NULL,
  hint_used TINYINT(1) NOT NULL DEFAULT 0,
  delay_days INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_recall_attempts_user (user_id),
  KEY idx_recall_attempts_user_created (user_id, created_at),
  KEY idx_recall_attempts_user_card (user_id, card_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
