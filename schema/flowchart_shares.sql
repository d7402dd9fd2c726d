CREATE TABLE flowchart_shares (
  id BIGINT NOT NULL AUTO_INCREMENT,
  token VARCHAR(64) NOT NULL,
  note_id BIGINT NOT NULL,
  owner_id BIGINT NOT NULL,
  doc_id VARCHAR(128) NULL,
  doc_key VARCHAR(255) NULL,
  index_hint INT NULL,
  title VARCHAR(500) NULL,
  view_count INT NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_flowchart_shares_token (token),
  KEY idx_flowchart_shares_note (note_id, owner_id, doc_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
