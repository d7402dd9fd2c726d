-- A question with its answer that the user reviews in Leitner boxes 0..5.
CREATE TABLE recall_cards (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  note_id BIGINT NULL,
  note_title VARCHAR(255) NULL,
  topic VARCHAR(255) NULL,
  question TEXT NOT NULL,
  hint TEXT NULL,
  answer TEXT NOT NULL,
  `box` INT NOT NULL DEFAULT 0,
  due VARCHAR(10) NOT NULL DEFAULT '',
  lapses INT NOT NULL DEFAULT 0,
  asked_count INT NOT NULL DEFAULT 0,
  last_asked_at DATETIME NULL,
  last_result VARCHAR(16) NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_recall_cards_user (user_id),
  KEY idx_recall_cards_user_due (user_id, due, `box`, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
