-- The word count of each note; the upsert relies on the primary key.
CREATE TABLE note_word_counts (
  note_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  words INT NOT NULL DEFAULT 0,
  PRIMARY KEY (note_id),
  KEY idx_note_word_counts_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
