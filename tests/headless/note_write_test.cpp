// Tests of writing notes: replacing, creating and appending through links
// inside the vault, the folders a create makes and takes away again, file
// permissions, and the clean-up of temporary files.

#include "headless/note_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "files.hpp"
#include "headless/vault.hpp"
#include "helpers.hpp"
#include "ledrix_lib/atomic_file.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ledrix::headless;
using ledrix::test::Notes;
using ledrix::test::read_file;
using ledrix::test::ScopedLimit;
using ledrix::test::status_of;
using ledrix::test::TempDir;
using ledrix::test::vault_at;
using ledrix::test::VaultFiles;
using ledrix::test::write_file;

TEST_F(VaultFiles, WritesGoThroughLinksInsideAndNeverOutside) {
  const Vault v = vault_at(root);
  // A write to a link inside the vault changes the note it points to and
  // keeps the link.
  auto alias = locate_note(v, "alias.md");
  ASSERT_FALSE(alias.failed());
  EXPECT_EQ(std::get<WriteTarget>(alias).real_path, "a/z.md");
  ASSERT_FALSE(replace_note(std::get<WriteTarget>(alias), "new z").failed());
  EXPECT_TRUE(fs::is_symlink(root / "alias.md"));
  EXPECT_EQ(read_file(root / "a/z.md"), "new z");

  EXPECT_EQ(status_of(locate_note(v, "leak.md")), 400U);
  EXPECT_EQ(status_of(prepare_new_note(v, "out/new.md")), 400U);
  EXPECT_EQ(status_of(prepare_new_note(v, "b.md")), 409U);
  EXPECT_EQ(status_of(prepare_new_note(v, "leak.md")), 409U);
  EXPECT_EQ(status_of(prepare_new_note(v, "b.md/x.md")), 409U);
  EXPECT_EQ(read_file(tmp.path() / "secret.md"), "outside");
  EXPECT_FALSE(fs::exists(tmp.path() / "new.md"));
}

TEST_F(VaultFiles, CreateMakesFoldersAndNeverReplacesANoteThatAppeared) {
  const Vault v = vault_at(root);
  auto target = prepare_new_note(v, "x/y/new.md");
  ASSERT_FALSE(target.failed());
  EXPECT_TRUE(fs::is_directory(root / "x/y"));
  write_file(root / "x/y/new.md", "theirs");  // appears between the check and the write
  EXPECT_EQ(status_of(create_note(std::get<WriteTarget>(target), "mine")), 409U);
  EXPECT_EQ(read_file(root / "x/y/new.md"), "theirs");

  auto fresh = prepare_new_note(v, "x/other.md");
  ASSERT_FALSE(fresh.failed());
  ASSERT_FALSE(create_note(std::get<WriteTarget>(fresh), "mine").failed());
  EXPECT_EQ(read_file(root / "x/other.md"), "mine");
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().rfind(".ledrix-", 0), std::string::npos) << e.path();
  }
}

TEST_F(VaultFiles, ReplaceKeepsPermissionBits) {
  const Vault v = vault_at(root);
  // The bits stay as they were whatever the file-creation mask would take.
  const mode_t old_mask = ::umask(022);
  for (const mode_t mode : {0640, 0666}) {
    ::chmod((root / "b.md").c_str(), mode);
    auto t = locate_note(v, "b.md");
    ASSERT_FALSE(t.failed());
    ASSERT_FALSE(replace_note(t.value(), "# B2\n").failed());
    struct stat st {};
    ASSERT_EQ(::stat((root / "b.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(root / "b.md"), "# B2\n");
  }
  ::umask(old_mask);
}

// Runs `f` in a child process without the powers of root (as "nobody" when
// the tests run as root) and gives the status it returns.
unsigned unprivileged(const std::function<unsigned()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(255);
    _exit(static_cast<int>(f() - 200));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) + 200 : 0;
}

TEST_F(Notes, PermissionFailuresAre403AndFailedCreatesLeaveNoFolders) {
  write_file(root / "locked.md", "secret");
  write_file(root / "open/note.md", "x");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(root.c_str(), 0555);
  ::chmod((root / "locked.md").c_str(), 0200);
  // The folder of "open" belongs to the user of the child, the note in it not.
  ::chmod((root / "open/note.md").c_str(), 0200);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "open").c_str(), 65534, 65534), 0);
  }
  start();
  EXPECT_EQ(unprivileged([&] { return write("create", "x.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("create", "new/deeper/x.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("update", "locked.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return get("read", "locked.md").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("append", "open/note.md", "x").status; }), 403U);
  EXPECT_FALSE(fs::exists(root / "new"));
  ::chmod(root.c_str(), 0755);
}

TEST_F(Notes, ACreateThatFailsTakesItsNewFoldersAway) {
  start();
  // Files may not grow past 1000 bytes: the temporary file's write fails
  // after its folders were made.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  {
    const ScopedLimit limit(RLIMIT_FSIZE, 1000);
    EXPECT_EQ(write("create", "one/two/three/x.md", std::string(2000, 'x')).status, 413U);
  }
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(root / "one"));
  EXPECT_EQ(write("create", "one/two/three/x.md", "fine").status, 200U);
  EXPECT_EQ(read_file(root / "one/two/three/x.md"), "fine");
}

TEST(Temporaries, OnlyTheServersOwnLeftoversAreRemoved) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  const char* own = ".ledrix-0123456789abcdef.tmp";
  write_file(root / own, "left over");
  write_file(root / "sub" / own, "left over");
  const std::vector<std::string> kept = {".ledrix-0123456789ABCDEF.tmp", ".ledrix-0123456789abcde.tmp",
                                         "ledrix-0123456789abcdef.tmp", ".ledrix-0123456789abcdef.tmp.md",
                                         ".ledrix-0123456789abcdefx.tmp"};
  for (const std::string& name : kept) write_file(root / name, "keep");
  write_file(root / ".git" / own, "not ours to judge");
  fs::create_directories(root / "dir" / own);
  fs::create_symlink("note.md", root / "dir/x");
  fs::create_symlink("../note.md", root / "sub/.ledrix-fedcba9876543210.tmp");
  const Vault v = vault_at(root);
  EXPECT_EQ(remove_stale_temporaries(v), 2U);
  EXPECT_FALSE(fs::exists(root / own));
  EXPECT_FALSE(fs::exists(root / "sub" / own));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_TRUE(fs::exists(root / ".git" / own));
  EXPECT_TRUE(fs::is_directory(root / "dir" / own));
  EXPECT_TRUE(fs::is_symlink(root / "sub/.ledrix-fedcba9876543210.tmp"));
  EXPECT_EQ(remove_stale_temporaries(v), 0U);
}

TEST(Temporaries, OnesAWriterHoldsAndOnesOutsideTheVaultAreLeft) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  const char* stale = ".ledrix-0123456789abcdef.tmp";
  write_file(root / "sub" / stale, "left over");
  // A folder link that leads out of the vault: the sweep does not go there.
  write_file(tmp.path() / "outside" / stale, "not in this vault");
  fs::create_directory_symlink(tmp.path() / "outside", root / "linked");
  const Vault v = vault_at(root);

  // A write in flight, as another server whose vault overlaps this one has
  // it: created, written and locked, not yet renamed.
  const ledrix::Fd sub(::open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto created = ledrix::atomic_file::Temporary::create(sub.get(), 0666);
  ASSERT_FALSE(created.failed());
  auto& in_flight = created.value();
  ASSERT_FALSE(in_flight.finish("# Fresh\n").failed());

  EXPECT_EQ(remove_stale_temporaries(v), 1U);
  EXPECT_FALSE(fs::exists(root / "sub" / stale));
  EXPECT_EQ(read_file(tmp.path() / "outside" / stale), "not in this vault");
  ASSERT_TRUE(fs::exists(root / "sub" / in_flight.name()));
  ASSERT_FALSE(in_flight.place("fresh.md", ledrix::atomic_file::Placement::no_replace).failed());
  EXPECT_EQ(read_file(root / "sub/fresh.md"), "# Fresh\n");
}

}  // namespace
