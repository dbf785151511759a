// Snapshot repositories and git servers for tests.
