// Leak checking around libgit2 1.5 and libssh2 1.10, compiled into every test
// program.
//
// libgit2 1.5 (and libblkid through libselinux) leaks PCRE2 match data
// whenever a regex does not match, and libgit2's SSH transport leaks small
// parts of every connection (fixed in later releases); those leaks are in the
// libraries, not in the code under test. The libraries have no frame pointers, so full unwinding is needed for
// the suppressions to see which library a block came from.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpcre2-8.so\nleak:libssh2.so\nleak:git_remote_connect_ext\n";
}

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
