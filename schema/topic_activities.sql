CREATE TABLE topic_activities (
  id BIGINT NOT NULL AUTO_INCREMENT,
  title VARCHAR(120) NOT NULL,
  description TEXT NULL,
  tag VARCHAR(64) NOT NULL,
  reward_points INT NOT NULL DEFAULT 20,
  starts_at DATETIME NULL,
  ends_at DATETIME NULL,
  published TINYINT NULL DEFAULT 1,
  created_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_topic_activities_published (published, starts_at),
  KEY idx_topic_activities_tag (tag)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
