CREATE TABLE collab_invite_links (
  id BIGINT NOT NULL AUTO_INCREMENT,
  token VARCHAR(64) NOT NULL,
  note_id BIGINT NOT NULL,
  owner_id BIGINT NOT NULL,
  permission VARCHAR(16) NOT NULL DEFAULT 'view',
  use_count INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  expires_at DATETIME NULL,
  revoked_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_collab_invite_links_token (token),
  KEY idx_collab_invite_links_note_owner (note_id, owner_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
