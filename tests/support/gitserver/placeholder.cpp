// Git servers (HTTPS and SSH) on 127.0.0.1 for tests.
