-- One review of a word: the rating given and the schedule it produced.
CREATE TABLE review_logs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  word_id BIGINT NOT NULL,
  rating INT NULL,
  mode VARCHAR(32) NOT NULL DEFAULT '',
  easiness FLOAT NULL,
  `interval` INT NULL,
  due VARCHAR(10) NULL,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_review_logs_user (user_id),
  KEY idx_review_logs_word (word_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
