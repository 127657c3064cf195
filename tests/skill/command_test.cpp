// `ledrix skill` run as a program: what it prints, where, with which exit
// code, and what it leaves on disk. Each run gets a fresh temporary directory
// as its working directory and a home directory inside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "ledrix_lib/skill_install/content.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using ledrix::test::read_file;
using ledrix::test::replace_all;
using ledrix::test::write_file;

// The library's own rendering is the reference, so a change to the document's text needs no second
// copy here.
const std::string RENDERED = ledrix::skill_install::content::render_skill();
// Holds both ownership markers but differs from RENDERED, so a test can tell an updated copy from
// one left alone.
const std::string OWNED = "---\nsource: ledrix-app\nledrixManaged: true\n---\nan older copy\n";
// The error texts end in a newline because they are compared with the whole of stderr.
const std::string SYMLINK_ERROR =
    "ledrix: target is a symlink (managed by another skills tool) \u2014 left untouched\n";
const std::string FOREIGN_ERROR = "ledrix: a different use-ledrix skill already exists there \u2014 left untouched\n";
const std::string NOT_FOUND_ERROR = "ledrix: stat failed: No such file or directory (os error 2)\n";

// Every entry below `root`, for checking that a run changed nothing.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries.push_back(e.path().string());
  // Directory iteration has no fixed order, so two snapshots are comparable only once sorted. They
  // hold paths and not contents; a changed file has to be caught by reading it. Links to
  // directories are listed but not entered.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class SkillCommand : public ::testing::Test {
 protected:
  ledrix::test::TempDir temp;
  // Member initializers run in the order of declaration, so temp must stay above root, and root
  // above home.
  fs::path root = temp.path();
  fs::path home = root / "home";

  void SetUp() override { fs::create_directories(home); }

  // Puts "skill" in front of the arguments and runs in root, which is why relative directories in
  // the tests land inside the temporary directory. HOME points below root as well, so a default
  // install shows up in tree(root).
  ledrix::test::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> full{"skill"};
    full.insert(full.end(), args.begin(), args.end());
    ledrix::test::RunOptions options;
    options.args = std::move(full);
    options.env = {{"HOME", home.string()}};
    options.cwd = root.string();
    return ledrix::test::run_program(LEDRIX_BINARY, options);
  }

  // "{root}" in an expected text stands for the temporary directory.
  std::string at_root(const std::string& text) const { return replace_all(text, "{root}", root.string()); }
};

}  // namespace

TEST_F(SkillCommand, PrintsTheRenderedDocument) {
  const ledrix::test::RunResult r = run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, RENDERED);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(home));
}

// Arguments that start with "--" are reported as flags, and others, "-h" and "-" included, as
// unexpected arguments. Several cases name a valid directory before the faulty word; the unchanged
// tree shows that the whole command line is checked before anything is installed.
TEST_F(SkillCommand, UsageErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--install", "--force"}, "unknown flag `--force`"},
      {{"--install=skills"}, "unknown flag `--install=skills`"},
      {{"--json"}, "unknown flag `--json`"},
      {{"--"}, "unknown flag `--`"},
      {{"-h"}, "unexpected argument `-h`"},
      {{"-"}, "unexpected argument `-`"},
      {{"install"}, "unexpected argument `install`"},
      {{"--install", "skills", "more"}, "unexpected argument `more`"},
      {{"--install", "skills", "--bogus", "--install"}, "unknown flag `--bogus`"},
  };
  // One snapshot serves the whole loop, because no case may change the tree.
  const auto before = tree(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ledrix::test::RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ledrix: " + c.err + " (usage: ledrix skill [--install <dir>])\n");
    EXPECT_EQ(tree(root), before);
  }
}

// One run of the command. setup prepares the root before the snapshot is taken, and check looks at
// the disk after the run. "{root}" is replaced in args and out but not in err, which is compared
// as written.
struct InstallCase {
  const char* name;
  std::function<void(const fs::path& root)> setup;
  std::vector<std::string> args;
  int exit_code;
  std::string out;  // "{root}" stands for the temporary directory
  std::string err;
  std::function<void(const fs::path& root)> check;
};

TEST_F(SkillCommand, Installation) {
  const auto nothing = [](const fs::path&) {};
  // The returned lambda holds its own copy of the path, since it runs long after this call has
  // returned.
  const auto installed_at = [](std::string rel) {
    return [rel](const fs::path& r) { EXPECT_EQ(read_file(r / rel), RENDERED) << rel; };
  };
  const auto unchanged = [](std::string rel, std::string text) {
    return [rel, text](const fs::path& r) { EXPECT_EQ(read_file(r / rel), text) << rel; };
  };
  // A document as an installer without markers would have left it: the two marker lines are cut
  // out and the version text is replaced. The line ends are still LF at this point; the case that
  // uses it turns them into CR LF.
  const auto legacy_crlf =
      replace_all(replace_all(replace_all(RENDERED, "  source: ledrix-app\n", ""), "  ledrixManaged: true\n", ""),
                  "0.1.0-alpha.4", "0.0.3");

  // The success message shows the directory as given, joined to use-ledrix/SKILL.md: "b" stays
  // relative, and "x/" does not get a second slash. Cases with exit code 0 end with RENDERED on
  // disk, and those with exit code 1 print nothing on stdout.
  const InstallCase cases[] = {
      {"default skills directory",
       nothing,
       {"--install"},
       0,
       "installed the ledrix skill to {root}/home/.claude/skills/use-ledrix/SKILL.md\n",
       "",
       installed_at("home/.claude/skills/use-ledrix/SKILL.md")},
      {"two --install without a directory",
       nothing,
       {"--install", "--install"},
       0,
       "installed the ledrix skill to {root}/home/.claude/skills/use-ledrix/SKILL.md\n",
       "",
       installed_at("home/.claude/skills/use-ledrix/SKILL.md")},
      {"the last directory wins",
       [](const fs::path& r) {
         // Both directories exist, so an empty "a" afterwards is due to the later option replacing
         // the earlier one, and not to a failed install.
         fs::create_directories(r / "a");
         fs::create_directories(r / "b");
       },
       {"--install", "a", "--install", "b"},
       0,
       "installed the ledrix skill to b/use-ledrix/SKILL.md\n",
       "",
       [](const fs::path& r) {
         EXPECT_EQ(read_file(r / "b/use-ledrix/SKILL.md"), RENDERED);
         EXPECT_TRUE(fs::is_empty(r / "a"));
       }},
      {"missing skills directory under an existing parent",
       [](const fs::path& r) { fs::create_directories(r / "agent"); },
       {"--install", "agent/skills"},
       0,
       "installed the ledrix skill to agent/skills/use-ledrix/SKILL.md\n",
       "",
       installed_at("agent/skills/use-ledrix/SKILL.md")},
      {"a dash is a relative directory",
       [](const fs::path& r) { fs::create_directories(r / "-"); },
       {"--install", "-"},
       0,
       "installed the ledrix skill to -/use-ledrix/SKILL.md\n",
       "",
       installed_at("-/use-ledrix/SKILL.md")},
      {"the path is shown as given",
       [](const fs::path& r) { fs::create_directories(r / "x"); },
       {"--install", "x/"},
       0,
       "installed the ledrix skill to x/use-ledrix/SKILL.md\n",
       "",
       installed_at("x/use-ledrix/SKILL.md")},
      {"absolute directory",
       nothing,
       {"--install", "{root}/abs"},
       0,
       "installed the ledrix skill to {root}/abs/use-ledrix/SKILL.md\n",
       "",
       installed_at("abs/use-ledrix/SKILL.md")},
      {"skills directory that is a link to a directory",
       [](const fs::path& r) {
         fs::create_directories(r / "real");
         // The link text "real" is relative to the folder that holds the link. A link in place of
         // the skills directory is followed, unlike the links at use-ledrix or SKILL.md in the
         // cases further down, which are refused.
         fs::create_directory_symlink("real", r / "linked");
       },
       {"--install", "linked"},
       0,
       "installed the ledrix skill to linked/use-ledrix/SKILL.md\n",
       "",
       installed_at("real/use-ledrix/SKILL.md")},
      {"an owned copy is updated",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", OWNED); },
       {"--install", "s"},
       0,
       "installed the ledrix skill to s/use-ledrix/SKILL.md\n",
       "",
       installed_at("s/use-ledrix/SKILL.md")},
      {"the current document is written again",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", RENDERED); },
       {"--install", "s"},
       0,
       "installed the ledrix skill to s/use-ledrix/SKILL.md\n",
       "",
       installed_at("s/use-ledrix/SKILL.md")},
      {"both marker texts anywhere count as owned",
       [](const fs::path& r) {
         // Neither front matter nor the order of the markers matters here: finding both texts
         // somewhere in the file is enough. The case with one marker further down is refused.
         write_file(r / "s/use-ledrix/SKILL.md", "other ledrixManaged: true, source: ledrix-app");
       },
       {"--install", "s"},
       0,
       "installed the ledrix skill to s/use-ledrix/SKILL.md\n",
       "",
       installed_at("s/use-ledrix/SKILL.md")},
      {"an unmarked legacy copy with CR LF is updated",
       [&](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", replace_all(legacy_crlf, "\n", "\r\n")); },
       {"--install", "s"},
       0,
       "installed the ledrix skill to s/use-ledrix/SKILL.md\n",
       "",
       installed_at("s/use-ledrix/SKILL.md")},
      {"skill directory that is a link",
       [](const fs::path& r) {
         // The linked folder holds an owned copy, which would be updated if it were reached
         // directly. The refusal must therefore come from the link itself.
         write_file(r / "other/SKILL.md", OWNED);
         fs::create_directories(r / "s");
         fs::create_directory_symlink(r / "other", r / "s/use-ledrix");
       },
       {"--install", "s"},
       1,
       "",
       SYMLINK_ERROR,
       unchanged("other/SKILL.md", OWNED)},
      {"dangling SKILL.md link",
       [](const fs::path& r) {
         fs::create_directories(r / "s/use-ledrix");
         // The target does not exist, so a check that follows links would take SKILL.md for
         // missing and a plain write would create "gone".
         fs::create_symlink(r / "gone", r / "s/use-ledrix/SKILL.md");
       },
       {"--install", "s"},
       1,
       "",
       SYMLINK_ERROR,
       [](const fs::path& r) {
         EXPECT_EQ(fs::read_symlink(r / "s/use-ledrix/SKILL.md"), r / "gone");
         // symlink_status does not follow links, so this looks at "gone" itself and would notice a
         // link created there too.
         EXPECT_FALSE(fs::exists(fs::symlink_status(r / "gone")));
       }},
      {"foreign skill",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", "# someone else's\n"); },
       {"--install", "s"},
       1,
       "",
       FOREIGN_ERROR,
       unchanged("s/use-ledrix/SKILL.md", "# someone else's\n")},
      {"empty SKILL.md",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", ""); },
       {"--install", "s"},
       1,
       "",
       FOREIGN_ERROR,
       unchanged("s/use-ledrix/SKILL.md", "")},
      {"one marker only",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", "---\nsource: ledrix-app\n---\nmine\n"); },
       {"--install", "s"},
       1,
       "",
       FOREIGN_ERROR,
       unchanged("s/use-ledrix/SKILL.md", "---\nsource: ledrix-app\n---\nmine\n")},
      {"SKILL.md that is not UTF-8",
       [](const fs::path& r) { write_file(r / "s/use-ledrix/SKILL.md", "source: ledrix-app\xff"); },
       {"--install", "s"},
       1,
       "",
       "ledrix: read failed: stream did not contain valid UTF-8\n",
       unchanged("s/use-ledrix/SKILL.md", "source: ledrix-app\xff")},
      {"SKILL.md that is a directory",
       [](const fs::path& r) { fs::create_directories(r / "s/use-ledrix/SKILL.md"); },
       {"--install", "s"},
       1,
       "",
       "ledrix: read failed: Is a directory (os error 21)\n",
       nothing},
      {"empty directory argument", nothing, {"--install", ""}, 1, "", NOT_FOUND_ERROR, nothing},
      {"relative directory whose first component is missing",
       nothing,
       {"--install", "nope/skills"},
       1,
       "",
       NOT_FOUND_ERROR,
       nothing},
      {"regular file as skills directory",
       [](const fs::path& r) { write_file(r / "plain", "x"); },
       {"--install", "plain"},
       1,
       "",
       "ledrix: stat failed: Not a directory (os error 20)\n",
       unchanged("plain", "x")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root with an empty home.
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    // The home is made anew because the default-directory cases install into it, and their files
    // would otherwise reach the next case.
    fs::create_directories(home);
    c.setup(root);
    // Taken after setup, so what the case itself prepared counts as part of the untouched state.
    const auto before = tree(root);

    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(at_root(a));
    const ledrix::test::RunResult r = run(args);

    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, at_root(c.out));
    EXPECT_EQ(r.err, c.err);
    // This compares paths, which catches leftover directories and temporary files; that the
    // contents survived is checked by the case's own check function.
    if (c.exit_code != 0) {
      EXPECT_EQ(tree(root), before) << "a refused install changes nothing";
    }
    c.check(root);
  }
}

TEST_F(SkillCommand, SecondInstallUpdatesWithTheSameMessage) {
  fs::create_directories(root / "skills");
  const ledrix::test::RunResult first = run({"--install", "skills"});
  // Another version text in the installed copy gives the second run something to rewrite. Without
  // it, the final comparison would also pass if that run had written nothing.
  write_file(root / "skills/use-ledrix/SKILL.md", replace_all(RENDERED, "0.1.0-alpha.4", "0.0.1"));
  const ledrix::test::RunResult second = run({"--install", "skills"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(first.out, "installed the ledrix skill to skills/use-ledrix/SKILL.md\n");
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_file(root / "skills/use-ledrix/SKILL.md"), RENDERED);
}

// Without HOME the home directory comes from the account database; a user id
// with no entry there has none.
TEST_F(SkillCommand, HomeFromTheAccountDatabase) {
  // Changing to another user id takes root, so an ordinary test run skips this.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as other user ids";
  ledrix::test::RunOptions options;
  options.args = {"skill", "--install"};
  // The root directory keeps the run independent of the permissions on the fixture's temporary
  // directory.
  options.cwd = "/";
  options.env = {{"HOME", ""}};
  options.uid = 54321;  // no entry
  ledrix::test::TempDir bin;
  const std::string program = ledrix::test::copy_for_any_user(LEDRIX_BINARY, bin.path());
  const auto none = ledrix::test::run_program(program, options);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "ledrix: could not resolve the home directory\n");

  // "nobody" has an entry whose home it cannot write to: the attempt shows
  // which directory was chosen.
  options.uid = 65534;
  const auto nobody = ledrix::test::run_program(program, options);
  EXPECT_EQ(nobody.exit_code, 1);
  // rfind with position 0 matches at the start only, so this is a prefix test. The path and the
  // system's reason after the prefix are left open.
  EXPECT_EQ(nobody.err.rfind("ledrix: mkdir failed: ", 0), 0U) << nobody.err;
}

// The installer keeps what writing SKILL.md in place keeps. These cases need
// a user that permissions apply to, so the command runs as an unprivileged
// user id that owns the skills directory.
TEST_F(SkillCommand, PermissionsAreThoseOfAPlainWrite) {
  // Root is needed twice: to hand files to other owners with chown, and to start the command under
  // another user id. The command itself must not run as root, to which the permission bits checked
  // here would not apply.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user id and own files as another";
  constexpr unsigned USER = 54321;
  const std::string denied = "ledrix: write failed: Permission denied (os error 13)\n";
  struct Case {
    const char* name;
    fs::perms dir_mode;
    // Without a value no SKILL.md is prepared, so the case covers creating the file and not
    // updating it.
    std::optional<fs::perms> file_mode;  // an owned SKILL.md with these bits, or none
    bool file_of_another = false;        // owned by root instead of the user
    int exit_code;
    std::string err;
    std::string text;  // SKILL.md afterwards
  };
  using fs::perms;
  // In octal these are 0644 here, then 0300 for a directory that can be changed but not listed,
  // and 0555 for one that can be listed but takes no new entries.
  const perms rw_r_r = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms dir_300 = perms::owner_write | perms::owner_exec;
  const perms dir_555 = perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                        perms::others_read | perms::others_exec;
  // The outcome follows the rights on SKILL.md itself when it exists. At 0444 its owner may not
  // write, and root's 0644 file gives the user read access alone, so both are refused; root's 0777
  // file is updated. In the 0555 directory an update still works, which writing a temporary file
  // beside it and renaming would not. In the 0300 directory the name can be opened although the
  // folder cannot be listed.
  const Case cases[] = {
      {"read-only SKILL.md", perms::owner_all, perms::owner_read | perms::group_read | perms::others_read, false, 1,
       denied, OWNED},
      {"another owner's SKILL.md", perms::owner_all, rw_r_r, true, 1, denied, OWNED},
      {"another owner's writable SKILL.md", perms::owner_all, perms::all, true, 0, "", RENDERED},
      {"directory that takes no new file", dir_555, rw_r_r, false, 0, "", RENDERED},
      {"directory without read permission, new file", dir_300, std::nullopt, false, 0, "", RENDERED},
      {"directory without read permission, update", dir_300, rw_r_r, false, 0, "", RENDERED},
  };
  ledrix::test::TempDir bin;
  const std::string program = ledrix::test::copy_for_any_user(LEDRIX_BINARY, bin.path());
  // Mode 0701 lets the other user pass through the temporary directory to reach skills without
  // being able to list it.
  fs::permissions(root, perms::owner_all | perms::others_exec);
  const fs::path skills = root / "skills";
  const fs::path skill_dir = skills / "use-ledrix";
  const fs::path target = skill_dir / "SKILL.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(skills);
    fs::create_directories(skill_dir);
    if (c.file_mode) {
      write_file(target, OWNED);
      fs::permissions(target, *c.file_mode);
      // write_file ran as root, so the file has to be handed over explicitly; user and group get
      // the same number.
      ASSERT_EQ(::chown(target.c_str(), c.file_of_another ? 0 : USER, c.file_of_another ? 0 : USER), 0);
    }
    ASSERT_EQ(::chown(skills.c_str(), USER, USER), 0);
    ASSERT_EQ(::chown(skill_dir.c_str(), USER, USER), 0);
    // The mode applies to use-ledrix alone; the skills directory above it belongs to the user and
    // keeps the mode it was created with.
    fs::permissions(skill_dir, c.dir_mode);

    ledrix::test::RunOptions options;
    options.args = {"skill", "--install", skills.string()};
    options.cwd = "/";
    options.uid = USER;
    const auto r = ledrix::test::run_program(program, options);

    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // The test process is root and can read the file whatever its mode and that of its directory.
    EXPECT_EQ(read_file(target), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode a plain write gives a new file: 0666 less the umask, for example 0666 & ~0022 =
    // 0644. umask() can be read only by setting it, so the lambda sets 0 and at once puts the old
    // value back.
    const mode_t created = 0666 & ~[] {
      const mode_t m = ::umask(0);
      ::umask(m);
      return m;
    }();
    // The mask drops the file type bits and keeps the permissions. An existing file must keep its
    // mode: 0644 before the update is 0644 after it.
    EXPECT_EQ(st.st_mode & 07777, c.file_mode ? static_cast<mode_t>(*c.file_mode) : created);
    // Replacing the file by a rename would make the running user its owner. Root's 0777 file must
    // still belong to user id 0 after it was updated.
    EXPECT_EQ(st.st_uid, c.file_of_another ? 0U : USER);
    fs::permissions(skill_dir, perms::owner_all);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(skill_dir)) names.push_back(e.path().filename().string());
    // No temporary or backup file may be left beside SKILL.md, whether the run succeeded or was
    // refused.
    EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});
  }
}
