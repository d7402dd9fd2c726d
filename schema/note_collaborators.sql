-- One row per note and collaborator: INSERT IGNORE relies on the unique key.
CREATE TABLE note_collaborators (
  id BIGINT NOT NULL AUTO_INCREMENT,
  note_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  permission VARCHAR(16) NOT NULL DEFAULT 'view',
  invited_by BIGINT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_note_collaborators_note_user (note_id, user_id),
  KEY idx_note_collaborators_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
