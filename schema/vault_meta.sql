CREATE TABLE vault_meta (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  kdf_salt VARCHAR(128) NOT NULL,
  kdf_iters BIGINT NOT NULL,
  verifier_iv VARCHAR(64) NOT NULL,
  verifier_data TEXT NOT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_vault_meta_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
