// The safe writer on real directories: links that turn up at the last moment,
// a write that fails half-way, the permission bits of the result, and the
// temporary file it holds while it writes.

#include "ledrix_lib/skill_install/safe_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "files.hpp"
#include "ledrix_lib/atomic_file.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/skill_install/content.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace safe_io = ledrix::skill_install::safe_io;
using safe_io::WriteOutcome;

namespace {

using ledrix::test::read_file;
using ledrix::test::write_file;

const std::string OWNED = "---\nsource: ledrix-app\nledrixManaged: true\n---\nan older copy\n";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string describe(const ledrix::Result<WriteOutcome>& r) {
  if (const auto* e = std::get_if<ledrix::Error>(&r)) return "error: " + e->message;
  return "outcome " + std::to_string(static_cast<int>(std::get<WriteOutcome>(r)));
}

class SafeWrite : public ::testing::Test {
 protected:
  ledrix::test::TempDir temp;
  fs::path skills = temp.path() / "skills";
  fs::path skill_dir = skills / "use-ledrix";
  fs::path target = skill_dir / "SKILL.md";
  fs::path elsewhere = temp.path() / "elsewhere";

  void SetUp() override {
    fs::create_directories(skills);
    fs::create_directories(elsewhere);
    write_file(elsewhere / "SKILL.md", OWNED);
  }
};

}  // namespace

// A link put in place after both link tests, directly before the write, is
// still refused, and nothing reaches the directory it points to.
TEST_F(SafeWrite, LinkSwappedInBeforeTheWriteIsRefused) {
  struct Race {
    const char* name;
    bool skill_file_exists;  // an owned SKILL.md is there from the start
    void (*swap)(const fs::path& skill_dir, const fs::path& elsewhere);
  };
  const Race races[] = {
      {"skill directory replaced by a link", true,
       [](const fs::path& dir, const fs::path& other) {
         fs::rename(dir, dir.parent_path() / "moved");
         fs::create_directory_symlink(other, dir);
       }},
      {"skill file replaced by a link", true,
       [](const fs::path& dir, const fs::path& other) {
         fs::remove(dir / "SKILL.md");
         fs::create_symlink(other / "SKILL.md", dir / "SKILL.md");
       }},
      {"link to a file appears where none was", false,
       [](const fs::path& dir, const fs::path& other) { fs::create_symlink(other / "SKILL.md", dir / "SKILL.md"); }},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    fs::remove_all(skills);
    fs::create_directories(skill_dir);
    if (race.skill_file_exists) write_file(target, OWNED);

    safe_io::testing::Hooks hooks;
    hooks.before_open = [&] { race.swap(skill_dir, elsewhere); };
    const auto result = safe_io::testing::safe_write_skill(target, hooks);

    EXPECT_EQ(describe(result), describe(WriteOutcome::SkippedSymlink));
    EXPECT_EQ(read_file(elsewhere / "SKILL.md"), OWNED);
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"SKILL.md"});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(skill_dir)) || fs::is_symlink(fs::symlink_status(target)));
    if (!fs::is_symlink(fs::symlink_status(skill_dir))) {
      EXPECT_EQ(names_in(skill_dir), std::set<std::string>{"SKILL.md"}) << "no temporary file left";
    }
  }
}

// What turns up at SKILL.md after the document is written and before it is
// put in place is not replaced: it is left as it was, and the new file goes.
TEST_F(SafeWrite, EntryPlantedBeforeTheRenameIsPutBack) {
  struct Race {
    const char* name;
    bool skill_file_exists;
    WriteOutcome expected;
    void (*plant)(const fs::path& file, const fs::path& other);
  };
  const Race races[] = {
      {"link replaces the file", true, WriteOutcome::SkippedSymlink,
       [](const fs::path& file, const fs::path& other) {
         fs::remove(file);
         fs::create_symlink(other / "SKILL.md", file);
       }},
      {"link appears where none was", false, WriteOutcome::SkippedSymlink,
       [](const fs::path& file, const fs::path& other) { fs::create_symlink(other / "SKILL.md", file); }},
      {"another file replaces the file", true, WriteOutcome::SkippedForeign,
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         write_file(file, "someone else's\n");
       }},
      {"another file appears where none was", false, WriteOutcome::SkippedForeign,
       [](const fs::path& file, const fs::path&) { write_file(file, "someone else's\n"); }},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    fs::remove_all(skills);
    fs::create_directories(skill_dir);
    if (race.skill_file_exists) write_file(target, OWNED);
    std::string planted;

    safe_io::testing::Hooks hooks;
    hooks.before_rename = [&] {
      race.plant(target, elsewhere);
      planted = fs::is_symlink(fs::symlink_status(target)) ? fs::read_symlink(target).string() : read_file(target);
    };
    const auto result = safe_io::testing::safe_write_skill(target, hooks);

    EXPECT_EQ(describe(result), describe(race.expected));
    const bool link = fs::is_symlink(fs::symlink_status(target));
    EXPECT_EQ(link ? fs::read_symlink(target).string() : read_file(target), planted);
    EXPECT_EQ(read_file(elsewhere / "SKILL.md"), OWNED);
    EXPECT_EQ(names_in(skill_dir), std::set<std::string>{"SKILL.md"}) << "no temporary file left";
  }
}

// A write that fails half-way leaves the earlier SKILL.md as it was and no
// temporary file beside it.
TEST_F(SafeWrite, FailedWriteLeavesTheEarlierFileWhole) {
  fs::create_directories(skill_dir);
  write_file(target, OWNED);

  // Files may grow to 1000 bytes; the document has 3349.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = safe_io::safe_write_skill(target);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(describe(result), "error: write failed: File too large (os error 27)");
  EXPECT_EQ(read_file(target), OWNED);
  EXPECT_EQ(names_in(skill_dir), std::set<std::string>{"SKILL.md"});
}

// A new file gets 0666 less the file-creation mask, new directories 0777
// less the mask; a replaced file keeps the bits it had. Nothing else is left
// in the directory.
TEST_F(SafeWrite, PermissionBitsFollowTheFileCreationMask) {
  const mode_t old_mask = ::umask(027);
  const auto installed = safe_io::safe_write_skill(target);
  const auto file_mode = fs::status(target).permissions();
  const auto dir_mode = fs::status(skill_dir).permissions();
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const auto updated = safe_io::safe_write_skill(target);
  const auto updated_mode = fs::status(target).permissions();
  ::umask(old_mask);

  EXPECT_EQ(describe(installed), describe(WriteOutcome::Installed));
  EXPECT_EQ(describe(updated), describe(WriteOutcome::Updated));
  EXPECT_EQ(static_cast<int>(file_mode), 0640);
  EXPECT_EQ(static_cast<int>(dir_mode), 0750);
  EXPECT_EQ(static_cast<int>(updated_mode), 0600);
  EXPECT_EQ(read_file(target), ledrix::skill_install::content::render_skill());
  EXPECT_EQ(names_in(skill_dir), std::set<std::string>{"SKILL.md"});
}

// A named pipe where SKILL.md should be is someone else's and must not make
// the installer wait for a writer that never comes.
TEST_F(SafeWrite, NamedPipeIsLeftAloneWithoutBlocking) {
  fs::create_directories(skill_dir);
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  EXPECT_EQ(describe(safe_io::safe_write_skill(target)), describe(WriteOutcome::SkippedForeign));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
}

// The document is written to a temporary file of the one form, which a sweep
// of leftovers cannot remove while the installer holds it.
TEST_F(SafeWrite, TheTemporaryIsHeldUntilItIsPutInPlace) {
  for (const bool skill_file_exists : {false, true}) {
    SCOPED_TRACE(skill_file_exists ? "update" : "install");
    fs::remove_all(skills);
    fs::create_directories(skill_dir);
    if (skill_file_exists) write_file(target, OWNED);
    std::vector<std::string> temporaries;
    bool swept = false;
    safe_io::testing::Hooks hooks;
    hooks.before_rename = [&] {
      for (const std::string& name : names_in(skill_dir)) {
        if (ledrix::atomic_file::is_temporary_name(name)) temporaries.push_back(name);
      }
      const ledrix::Fd dir(::open(skill_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (const std::string& name : temporaries)
        swept = swept || ledrix::atomic_file::remove_if_unheld(dir.get(), name);
    };
    const auto result = safe_io::testing::safe_write_skill(target, hooks);

    EXPECT_EQ(temporaries.size(), 1U);
    EXPECT_FALSE(swept);
    EXPECT_EQ(describe(result), describe(skill_file_exists ? WriteOutcome::Updated : WriteOutcome::Installed));
    EXPECT_EQ(read_file(target), ledrix::skill_install::content::render_skill());
    EXPECT_EQ(names_in(skill_dir), std::set<std::string>{"SKILL.md"});
  }
}
