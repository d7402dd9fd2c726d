CREATE TABLE quote_topic_relations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  topic_id BIGINT NOT NULL,
  from_item_id BIGINT NOT NULL,
  to_item_id BIGINT NOT NULL,
  relation VARCHAR(32) NOT NULL,
  note TEXT NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_quote_topic_relations_topic (topic_id),
  KEY idx_quote_topic_relations_items (from_item_id, to_item_id),
  UNIQUE KEY uq_quote_topic_relations (topic_id, from_item_id, to_item_id, relation)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
