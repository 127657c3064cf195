/*
 * Checks how a temporary file is created, filled and moved under its final name, using real files
 * in a fresh directory for each test. The fixture opens that directory once, and the temporaries
 * are created relative to that descriptor, completed with finish, then placed, exchanged or
 * dropped. The inner blocks matter: destroying a Temporary is what clears its file away, so
 * directory listings are compared after the block has ended. One test forks, so that another
 * process holds a temporary while this one sweeps.
 */
#include "ledrix_lib/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "files.hpp"
#include "ledrix_lib/platform.hpp"
#include "temp_dir.hpp"

namespace ledrix::atomic_file {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  // A forked child keeps this descriptor, since O_CLOEXEC closes it only on exec; the sweep test
  // relies on that.
  void SetUp() override { dir_ = Fd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  // The result is already finished with the content, ready to be placed or exchanged. The name
  // temp is a reference into the Result, so the move has to be written out to hand ownership to
  // the caller.
  Temporary make(std::string_view content, unsigned mode = 0600, Mode how = Mode::less_umask) {
    auto created = Temporary::create(dir_.get(), mode, how);
    EXPECT_FALSE(created.failed());
    auto& temp = created.value();
    EXPECT_FALSE(temp.finish(content).failed());
    return std::move(temp);
  }

  fs::path at(const std::string& name) const { return tmp_.path() / name; }

  // The iterator skips only . and .., so hidden entries are listed too and a leftover temporary
  // would spoil the comparison.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) found.insert(entry.path().filename().string());
    return found;
  }

  // Declared before dir_: members are destroyed in reverse order, so the directory is removed
  // last.
  test::TempDir tmp_;
  Fd dir_;
};

TEST(TemporaryName, OnlyTheOneFormIsATemporary) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // The accepted form is .ledrix-, exactly 16 lowercase hex digits, then .tmp and nothing more.
  // The near misses have capitals, 15 or 17 digits, no leading dot, a further suffix, the letter g
  // or another ending.
  const Case cases[] = {
      {".ledrix-0123456789abcdef.tmp", true},  {".ledrix-0123456789ABCDEF.tmp", false},
      {".ledrix-0123456789abcde.tmp", false},  {".ledrix-0123456789abcdefa.tmp", false},
      {"ledrix-0123456789abcdef.tmp", false},  {".ledrix-0123456789abcdef.tmp.md", false},
      {".ledrix-0123456789abcdeg.tmp", false}, {".ledrix-0123456789abcdef.tmq", false},
      {".SKILL.md.tmp-12-0", false},           {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

TEST_F(AtomicFile, PlacesTheTextAndLeavesNoTemporary) {
  for (const Placement how : {Placement::replace, Placement::no_replace}) {
    const std::string target = how == Placement::no_replace ? "new.md" : "old.md";
    // Only the replace round starts with a file under the target name; no_replace needs a free
    // one.
    if (how == Placement::replace) test::write_file(at(target), "old text");
    {
      Temporary temp = make("new text");
      // Hidden, never a note, and of the form a sweep knows.
      EXPECT_TRUE(is_temporary_name(temp.name())) << temp.name();
      EXPECT_TRUE(fs::exists(at(temp.name())));
      EXPECT_FALSE(temp.place(target, how).failed());
    }
    EXPECT_EQ(test::read_file(at(target)), "new text");
  }
  EXPECT_EQ(names(), (std::set<std::string>{"new.md", "old.md"}));
}

TEST_F(AtomicFile, NoReplaceRefusesAnExistingTargetAndRemovesTheTemporary) {
  test::write_file(at("taken.md"), "theirs");
  {
    Temporary temp = make("mine");
    auto placed = temp.place("taken.md", Placement::no_replace);
    ASSERT_TRUE(placed.failed());
    EXPECT_EQ(placed.error(), platform::os_error(EEXIST));
    EXPECT_EQ(placed.error().code, ErrorCode::conflict);
  }
  EXPECT_EQ(test::read_file(at("taken.md")), "theirs");
  EXPECT_EQ(names(), std::set<std::string>{"taken.md"});
}

TEST_F(AtomicFile, ExchangeLeavesTheOldFileToGoWithTheTemporary) {
  {
    Temporary temp = make("new");
    auto exchanged = temp.exchange("none.md");
    ASSERT_TRUE(exchanged.failed());
    EXPECT_EQ(exchanged.error(), (Error{ErrorCode::not_found, "No such file or directory (os error 2)"}));
  }
  test::write_file(at("f.md"), "old");
  {
    Temporary temp = make("new");
    ASSERT_FALSE(temp.exchange("f.md").failed());
    EXPECT_EQ(test::read_file(at("f.md")), "new");
    // The swap leaves the old text under the temporary's name, so dropping the temporary at this
    // point would delete the old file.
    EXPECT_EQ(test::read_file(at(temp.name())), "old");
    // A second exchange puts the old file back.
    ASSERT_FALSE(temp.exchange("f.md").failed());
    EXPECT_EQ(test::read_file(at("f.md")), "old");
  }
  EXPECT_EQ(names(), std::set<std::string>{"f.md"});
}

TEST_F(AtomicFile, ModeIsLessTheMaskOrExact) {
  // The mask belongs to the whole process, so it is put back after the loop. With 027, a request
  // for 0666 becomes 0666 & ~027 = 0640, while an exact 0604 keeps the read bit for others that
  // the mask would clear.
  const mode_t old_mask = ::umask(027);
  struct Case {
    unsigned mode;
    Mode how;
    unsigned expected;
  };
  const Case cases[] = {{0666, Mode::less_umask, 0640}, {0666, Mode::exact, 0666}, {0604, Mode::exact, 0604}};
  for (const Case& c : cases) {
    Temporary temp = make("x", c.mode, c.how);
    struct stat st {};
    ASSERT_EQ(::fstat(temp.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
  }
  ::umask(old_mask);
}

TEST_F(AtomicFile, AnUnplacedTemporaryIsRemoved) {
  std::string name;
  {
    Temporary temp = make("text");
    name = temp.name();
    EXPECT_TRUE(fs::exists(at(name)));
  }
  EXPECT_FALSE(fs::exists(at(name)));
}

TEST_F(AtomicFile, ASweepRemovesOnlyTemporariesThatNoWriterHolds) {
  // A writer in another process holds its temporary until told to go on.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    // From here the child must leave through _exit, which runs no destructors: its copy of the
    // fixture would otherwise remove the directory the parent is using. Codes 1, 2 and 3 tell
    // which step failed.
    auto created = Temporary::create(dir_.get(), 0600);
    if (created.failed()) _exit(1);
    auto& temp = created.value();
    const std::string& held = temp.name();
    if (temp.finish("in flight").failed() ||
        ::write(ready[1], held.data(), held.size()) != static_cast<ssize_t>(held.size()))
      _exit(2);
    // No byte is sent on this pipe. The read returns when the parent closes its write end, which
    // works only because the child has closed its own copy of that end.
    char c = 0;
    (void)::read(go[0], &c, 1);
    _exit(temp.place("written.md", Placement::no_replace).failed() ? 3 : 0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char buffer[64] = {};
  // A name has 8 + 16 + 4 = 28 characters, so it fits the buffer and arrives whole. If the child
  // exits early the read gives 0, and the test fails instead of hanging.
  const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  const std::string held(buffer, static_cast<std::size_t>(got));

  const std::string stale = ".ledrix-00000000000000aa.tmp";
  test::write_file(at(stale), "left over");
  EXPECT_FALSE(remove_if_unheld(dir_.get(), held));
  EXPECT_TRUE(remove_if_unheld(dir_.get(), stale));
  EXPECT_TRUE(fs::exists(at(held)));
  EXPECT_FALSE(fs::exists(at(stale)));

  ::close(go[1]);
  int status = 0;
  // Waiting also makes sure that the child has placed its file before it is read below.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  EXPECT_EQ(test::read_file(at("written.md")), "in flight");
  EXPECT_EQ(names(), std::set<std::string>{"written.md"});
}

TEST_F(AtomicFile, ASweepLeavesWhatIsNotARegularFile) {
  const std::string name = ".ledrix-00000000000000bb.tmp";
  test::write_file(at("note.md"), "linked");
  fs::create_symlink("note.md", at(name));
  EXPECT_FALSE(remove_if_unheld(dir_.get(), name));
  EXPECT_TRUE(fs::is_symlink(at(name)));
  fs::remove(at(name));
  // Opening a FIFO for reading normally waits for a writer, so the sweep returning at all is part
  // of what is tested.
  ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
  EXPECT_FALSE(remove_if_unheld(dir_.get(), name));
  EXPECT_TRUE(fs::is_fifo(at(name)));
  fs::remove(at(name));
  fs::create_directory(at(name));
  EXPECT_FALSE(remove_if_unheld(dir_.get(), name));
  EXPECT_TRUE(fs::is_directory(at(name)));
  EXPECT_FALSE(remove_if_unheld(dir_.get(), ".ledrix-00000000000000cc.tmp"));
}

}  // namespace
}  // namespace ledrix::atomic_file
