// A source URL with a password, against a real HTTPS server that asks for
// it: the password reaches the server, but not the clone's files, a log
// line or an error text; the clone stays private to its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/gitserver/git_servers.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "ops";
constexpr const char* kPassword = "hunter 2";  // written %20 in the URL

class SecretsInTheClone : public test::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    trust_ca(server.ca_file());
    repo = server.repo_root() / "access-sync.git";
    test::create_bare_repo(repo);
    test::commit_to_bare(repo, {{"meta.json", "{}"}}, "r1");
  }

  std::string url_with_password() const {
    return "https://" + std::string(kUser) + ":hunter%202@127.0.0.1:" + std::to_string(server.port()) +
           "/access-sync.git";
  }

  fs::path clone() const { return sync_dir / "repository"; }

  std::string origin_url() const {
    return test::run_checked({"git", "config", "--file", (clone() / ".git" / "config").string(), "remote.origin.url"});
  }

  // Files under the clone whose bytes hold the password, written or decoded.
  std::vector<std::string> files_with_password() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(clone())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string text = bytes.str();
      if (text.find("hunter") != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
  }

  // Entries under the clone that group or others may use.
  std::vector<std::string> loose_entries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(clone())) {
      if ((entry.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
          fs::perms::none) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }

  static fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

  test::HttpsGitServer server{test::HttpsServerOptions{kUser, kPassword}};
  fs::path repo;
};

TEST_F(SecretsInTheClone, PasswordReachesTheServerButNotTheClone) {
  const std::string stored = "https://127.0.0.1:" + std::to_string(server.port()) + "/access-sync.git\n";
  auto first = fetch_from_sources(sync_dir, config_for(url_with_password()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->url, url_with_password()) << "the caller still learns the source it configured";
  EXPECT_EQ(origin_url(), stored);
  EXPECT_TRUE(files_with_password().empty()) << files_with_password().front();
  EXPECT_FALSE(fs::exists(clone() / ".git" / "logs")) << "no reflogs";
  EXPECT_EQ(mode_of(clone()), fs::perms::owner_all);
  EXPECT_TRUE(loose_entries().empty()) << loose_entries().front();

  // The next fetch authenticates again from memory and names no source in
  // FETCH_HEAD.
  const std::string second = test::commit_to_bare(repo, {{"meta.json", "{\"r\":2}"}}, "r2");
  auto next = fetch_from_sources(sync_dir, config_for(url_with_password()));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->commit, second);
  EXPECT_TRUE(files_with_password().empty()) << files_with_password().front();
  const fs::path fetch_head = clone() / ".git" / "FETCH_HEAD";
  EXPECT_TRUE(!fs::exists(fetch_head) || fs::file_size(fetch_head) == 0) << test::read_text(fetch_head);
  EXPECT_EQ(mode_of(clone()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(clone() / ".git" / "config"), fs::perms::owner_read | fs::perms::owner_write);

  // The stored form maps back to the configured source.
  EXPECT_EQ(configured_source_for(config_for("https://other.invalid/x.git", {url_with_password()}),
                                  stored.substr(0, stored.size() - 1)),
            url_with_password());
}

TEST_F(SecretsInTheClone, ACloneMadeBeforeTheseRulesIsScrubbedAtTheNextFetch) {
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(url_with_password())));
  // What an older station left: the full URL in the config, reflogs and
  // FETCH_HEAD naming it, everything readable by all.
  const fs::path git_dir = clone() / ".git";
  test::run_checked({"git", "config", "--file", (git_dir / "config").string(), "remote.origin.url",
                     url_with_password()});
  test::write_text(git_dir / "logs" / "HEAD", "0 1 Gate <g@x> 1 +0000\tclone: from " + url_with_password() + "\n");
  test::write_text(git_dir / "FETCH_HEAD", "abc\t\tbranch 'main' of " + url_with_password() + "\n");
  test::run_checked({"chmod", "-R", "go+rX", clone().string()});

  auto fetched = fetch_from_sources(sync_dir, config_for(url_with_password()));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(files_with_password().empty()) << files_with_password().front();
  EXPECT_EQ(origin_url(), "https://127.0.0.1:" + std::to_string(server.port()) + "/access-sync.git\n");
  EXPECT_FALSE(fs::exists(git_dir / "logs"));
  EXPECT_TRUE(loose_entries().empty()) << loose_entries().front();
}

TEST_F(SecretsInTheClone, PasswordWithABlankReachesNoTextOrLogLine) {
  // Typed with a plain blank, the password splits its URL into two words;
  // it is hidden by value wherever a text may carry the URL.
  const std::string refused = "https://ops:pa ss@127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x.git";
  auto failed = fetch_from_sources(sync_dir, config_for(refused));
  ASSERT_FALSE(failed);
  const auto probe = probe_source(sync_dir, config_for(refused), refused, 0);
  std::vector<std::string> texts{failed.error().message, probe.url, probe.error.value_or("")};
  const auto logs = test::logged_messages();
  texts.insert(texts.end(), logs.begin() + static_cast<std::ptrdiff_t>(mark), logs.end());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("ss@"), std::string::npos) << text;
  }
  EXPECT_EQ(probe.url, "<url>");
}

}  // namespace
}  // namespace gate
