// The stacker's command line, run against the built program: what it prints
// on each stream and the exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli/texts.h"
#include "support/files.h"
#include "support/run_program.h"

namespace halvorn::cli {
namespace {

const std::string kHalvorn = HALVORN_BIN_DIR "/halvorn";
const std::string kHelp = texts::help_body;
// What a command line that passed every check runs into next: its input
// does not exist, so nothing is recognised.
const std::string kPassedChecks = std::string("halvorn: ") + texts::nothing_recognised + "\n";

std::string fatal(const std::string& message) { return "halvorn: " + message + "\n"; }

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "halvorn";
  for (const auto& a : c.args) *os << " [" << a << "]";
}

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, PrintsAndExitsExactly) {
  const Case& c = GetParam();
  const auto r = halvorn::testing::run_program(kHalvorn, c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

const std::string kIn = "no-such-input.jpg";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        // Help, version, and the help for a missing input.
        Case{{}, "", kHelp, 2}, Case{{"-h"}, kHelp, "", 0}, Case{{"--help"}, kHelp, "", 0},
        Case{{"-V"}, "halvorn 1.17.1\n", "", 0},
        Case{{"--version", "-h"}, "halvorn 1.17.1\n", "", 0}, Case{{"-o", "out.jpg"}, "", kHelp, 2},
        Case{{kIn}, "", fatal("не сказано, куда писать: -o <файл>"), 2},
        // Help and version act when met: earlier errors win, later ones are never seen.
        Case{{"--tail", "x", "-h"}, "", fatal("--tail ждёт число кадров"), 2},
        Case{{"-h", "--tail", "x"}, kHelp, "", 0}, Case{{"-h", "--bogus"}, kHelp, "", 0},
        // A missing value names the long form.
        Case{{kIn, "-q"}, "", fatal("у ключа --quality нет значения"), 2},
        Case{{kIn, "-o"}, "", fatal("у ключа --out нет значения"), 2},
        Case{{kIn, "-m"}, "", fatal("у ключа --mode нет значения"), 2},
        Case{{kIn, "--ev"}, "", fatal("у ключа --ev нет значения"), 2},
        // Unknown options: joined values, lone dash, combined short options.
        Case{{"--out=x.jpg"}, "", fatal("незнакомый ключ --out=x.jpg"), 2},
        Case{{kIn, "-"}, "", fatal("незнакомый ключ -"), 2},
        Case{{kIn, "-q90"}, "", fatal("незнакомый ключ -q90"), 2},
        // Integer values.
        Case{{kIn, "-o", "o.jpg", "-q", "0"}, "", fatal("--quality вне 1..100"), 2},
        Case{{kIn, "-o", "o.jpg", "-q", "101"}, "", fatal("--quality вне 1..100"), 2},
        Case{{kIn, "-o", "o.jpg", "-q", "256"}, "", fatal("--quality ждёт число от 1 до 100"), 2},
        Case{{kIn, "-o", "o.jpg", "-q", "-5"}, "", fatal("--quality ждёт число от 1 до 100"), 2},
        Case{{kIn, "-o", "o.jpg", "-q", " 5"}, "", fatal("--quality ждёт число от 1 до 100"), 2},
        Case{{kIn, "-o", "o.jpg", "-q", "+93"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "o.jpg", "-q", "0", "-q", "0050"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "o.jpg", "--depth", "12"}, "", fatal("--depth бывает 8 или 16"), 2},
        Case{{kIn, "-o", "o.jpg", "--depth", "300"}, "", fatal("--depth ждёт 8 или 16"), 2},
        Case{
            {kIn, "-o", "o.jpg", "--tail", "4294967296"}, "", fatal("--tail ждёт число кадров"), 2},
        Case{{kIn, "-o", "o.jpg", "--tail", "4294967295", "-m", "comet"}, "", kPassedChecks, 2},
        // Float values.
        Case{{kIn, "-o", "o.jpg", "--horizon", "1"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "o.jpg", "--horizon", "0"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "o.jpg", "--horizon", "1.01"}, "", fatal("--horizon вне 0..1"), 2},
        Case{{kIn, "-o", "o.jpg", "--horizon", "nan"}, "", fatal("--horizon вне 0..1"), 2},
        Case{{kIn, "-o", "o.jpg", "--horizon", "0,5"},
             "",
             fatal("--horizon ждёт долю высоты, 0..1"),
             2},
        Case{{kIn, "-o", "o.jpg", "--ev", "-1.5"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "o.jpg", "--contrast", "3"}, "", kPassedChecks, 2},
        Case{
            {kIn, "-o", "o.jpg", "--warmth", "1e"}, "", fatal("--warmth ждёт число от -1 до 1"), 2},
        Case{{kIn, "-o", "o.jpg", "--tint", "."}, "", fatal("--tint ждёт число от -1 до 1"), 2},
        Case{{kIn, "-o", "o.jpg", "--ev", "x"}, "", fatal("--ev ждёт число ступеней"), 2},
        // Output format from the extension.
        Case{{kIn, "-o", "OUT.JPEG"}, "", kPassedChecks, 2},
        Case{{kIn, "-o", "out"},
             "",
             fatal("по расширению «» формат не узнан: бывают jpg, png, tif, psd"),
             2},
        Case{{kIn, "-o", ".jpg"},
             "",
             fatal("по расширению «» формат не узнан: бывают jpg, png, tif, psd"),
             2},
        Case{{kIn, "-o", "out.\aB\x1b"},
             "",
             fatal("по расширению «\\u{7}b\\u{1b}» формат не узнан: бывают jpg, png, tif, psd"),
             2},
        Case{{kIn, "-o", "out.Webp"},
             "",
             fatal("по расширению «webp» формат не узнан: бывают jpg, png, tif, psd"),
             2},
        Case{{kIn, "-o", "--raw"},
             "",
             fatal("по расширению «» формат не узнан: бывают jpg, png, tif, psd"),
             2},
        // Output folder, before any input is read.
        Case{{kIn, "-o", "no/such/dir/out.jpg"}, "", fatal("папки нет: no/such/dir"), 2},
        Case{{kIn, "-o", "no/\x1b[2Jsuch\n/out.jpg"},
             "",
             fatal("папки нет: no/\\u{1b}[2Jsuch\\n"),
             2},
        // The mode comes after quality, depth and horizon.
        Case{{kIn, "-o", "o.jpg", "-m", "Lighten"}, "", fatal("незнакомый режим Lighten"), 2},
        Case{{kIn, "-o", "o.jpg", "-m", "bogus", "-q", "0"}, "", fatal("--quality вне 1..100"), 2},
        Case{{kIn, "-o", "o.jpg", "-m", "bogus", "--horizon", "2"},
             "",
             fatal("--horizon вне 0..1"),
             2},
        // Every non-option argument is an input, the empty one too.
        Case{{"", "-o", "o.jpg"}, "", kPassedChecks, 2}));

TEST(CommandLineFolder, AFileIsNoFolder) {
  const auto dir = halvorn::testing::fresh_test_dir("cli");
  const auto file = dir / "plain.txt";
  {
    std::FILE* f = std::fopen(file.string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto r = halvorn::testing::run_program(kHalvorn, {kIn, "-o", (file / "out.jpg").string()});
  EXPECT_EQ(r.err, fatal("папки нет: " + file.string()));
  EXPECT_EQ(r.status, 2);
  const auto ok = halvorn::testing::run_program(kHalvorn, {kIn, "-o", (dir / "out.jpg").string()});
  EXPECT_EQ(ok.err, kPassedChecks);
}

TEST(CommandLineOutput, MustBeARegularFileIfItExists) {
  const auto dir = halvorn::testing::fresh_test_dir("cli");
  std::filesystem::create_directory(dir / "folder.jpg");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", dir / "null.tif");
  for (const char* name : {"folder.jpg", "pipe.png", "null.tif"}) {
#else
  for (const char* name : {"folder.jpg"}) {
#endif
    const auto out = (dir / name).string();
    const auto r = halvorn::testing::run_program(kHalvorn, {kIn, "-o", out});
    EXPECT_EQ(r.err, fatal("не пишется " + out + ": это не обычный файл"));
    EXPECT_EQ(r.status, 2);
  }
}

// A full device and a POSIX shell to point at it.
#ifndef _WIN32
TEST(CommandLineOutput, HelpAndVersionThatCannotBeWrittenFail) {
  for (const char* option : {"-h", "--help", "-V", "--version"}) {
    const auto r = halvorn::testing::run_shell(kHalvorn + " " + option + " >/dev/full");
    EXPECT_EQ(r.status, 2) << option;
  }
}
#endif

}  // namespace
}  // namespace halvorn::cli
