CREATE TABLE word_group_items (
  group_id BIGINT NOT NULL,
  word_id BIGINT NOT NULL,
  position INT NOT NULL DEFAULT 0,
  KEY idx_word_group_items_group (group_id),
  KEY idx_word_group_items_word (word_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
