-- Links of notes to categories; INSERT IGNORE relies on the primary key.
CREATE TABLE note_categories (
  note_id BIGINT NOT NULL,
  category_id BIGINT NOT NULL,
  PRIMARY KEY (note_id, category_id),
  KEY idx_note_categories_category (category_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
