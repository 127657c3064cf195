#include "ledrix_lib/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "files.hpp"
#include "temp_dir.hpp"

namespace ledrix::atomic_file {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = Fd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  Temporary make(const std::string& name, std::string_view content) {
    auto created = Temporary::create(dir_.get(), name, 0600);
    EXPECT_TRUE(std::holds_alternative<Temporary>(created));
    auto& temp = std::get<Temporary>(created);
    EXPECT_EQ(temp.finish(content), 0);
    return std::move(temp);
  }

  fs::path at(const std::string& name) const { return tmp_.path() / name; }

  test::TempDir tmp_;
  Fd dir_;
};

TEST_F(AtomicFile, PlacesTheTextAndLeavesNoTemporary) {
  for (const bool no_replace : {false, true}) {
    const std::string target = no_replace ? "new.md" : "old.md";
    if (!no_replace) test::write_file(at(target), "old text");
    {
      Temporary temp = make(".t", "new text");
      EXPECT_EQ(temp.place(target, no_replace), 0);
    }
    EXPECT_EQ(test::read_file(at(target)), "new text");
    EXPECT_FALSE(fs::exists(at(".t")));
  }
}

TEST_F(AtomicFile, NoReplaceRefusesAnExistingTargetAndRemovesTheTemporary) {
  test::write_file(at("taken.md"), "theirs");
  {
    Temporary temp = make(".t", "mine");
    EXPECT_EQ(temp.place("taken.md", true), EEXIST);
  }
  EXPECT_EQ(test::read_file(at("taken.md")), "theirs");
  EXPECT_FALSE(fs::exists(at(".t")));
}

TEST_F(AtomicFile, AnUnplacedTemporaryIsRemovedAndATakenNameRefused) {
  {
    Temporary temp = make(".t", "text");
    EXPECT_TRUE(fs::exists(at(".t")));
    auto again = Temporary::create(dir_.get(), ".t", 0600);
    ASSERT_TRUE(std::holds_alternative<int>(again));
    EXPECT_EQ(std::get<int>(again), EEXIST);
  }
  EXPECT_FALSE(fs::exists(at(".t")));
  // Never through a link: a link at the name is refused, its target untouched.
  fs::create_symlink(at("elsewhere"), at(".l"));
  auto linked = Temporary::create(dir_.get(), ".l", 0600);
  ASSERT_TRUE(std::holds_alternative<int>(linked));
  EXPECT_EQ(std::get<int>(linked), EEXIST);
  EXPECT_FALSE(fs::exists(at("elsewhere")));
}

}  // namespace
}  // namespace ledrix::atomic_file
