CREATE TABLE quote_topic_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  topic_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  comment_id BIGINT NOT NULL,
  position INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_quote_topic_items_user (user_id),
  UNIQUE KEY uq_quote_topic_items_comment (topic_id, comment_id),
  KEY idx_quote_topic_items_order (topic_id, position, id),
  KEY idx_quote_topic_items_by_comment (comment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
