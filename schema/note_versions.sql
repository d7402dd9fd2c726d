-- Earlier states of a note's title and content; a higher id is a later version.
CREATE TABLE note_versions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  note_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL DEFAULT 0,
  title VARCHAR(500) NOT NULL DEFAULT '',
  content LONGTEXT NULL,
  reason VARCHAR(32) NOT NULL DEFAULT '',
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_note_versions_note (note_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
