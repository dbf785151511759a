// The command-center stand-in for tests.
