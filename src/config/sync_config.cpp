// Implementation pending: the configuration file operations.
