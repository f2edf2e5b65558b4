#pragma once

// Generated nights and output paths shared by the whole-run tests, and the
// patterns of the console lines that change from run to run.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace halvorn::e2e {

namespace fs = std::filesystem;

inline const std::string kHalvorn = HALVORN_BIN_DIR "/halvorn";
inline const std::string kSkygen = HALVORN_BIN_DIR "/halvorn-skygen";
inline const fs::path kRoot = fs::path(HALVORN_TEST_TMP) / "e2e";

// Makes a night once per name; later calls reuse it. Tests run as parallel
// processes, so each makes its night aside and moves it into place.
inline fs::path night(const std::string& name, std::vector<std::string> extra) {
  const fs::path dir = kRoot / name;
  if (fs::exists(dir)) return dir;
  const fs::path aside = kRoot / (name + ".tmp." + std::to_string(::getpid()));
  fs::remove_all(aside);
  std::vector<std::string> args = {"--out", aside.string(), "--seed", "11", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = halvorn::testing::run_program(kSkygen, args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::error_code ec;
  fs::rename(aside, dir, ec);
  if (ec) fs::remove_all(aside);  // another test made it first
  return dir;
}

// The frames of a night (the generator's notes file left out), in order.
inline std::vector<fs::path> pictures_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto ext = e.path().extension().string();
    if (ext == ".JPG" || ext == ".PNG" || ext == ".TIF" || ext == ".BMP" || ext == ".DNG") {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline fs::path out_path(const std::string& name) {
  fs::create_directories(kRoot / "out");
  const auto p = kRoot / "out" / name;
  fs::remove_all(p);
  return p;
}

// The progress lines of a run of `expected` reports, with any time left.
inline std::string progress_pattern(int expected) {
  std::string p;
  for (int i = 1; i <= expected; ++i) {
    p += "\\rкадр " + std::to_string(i) + "/" + std::to_string(expected) +
         "  осталось ~(\\d+ с|\\d+ мин \\d+ с|\\d+ ч \\d+ мин)";
  }
  return p;
}

inline std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace halvorn::e2e
