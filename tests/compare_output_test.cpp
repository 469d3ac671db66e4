// SPDX-License-Identifier: MIT
// What tarn-compare writes besides its tables: --help, --version and a
// result (of the program and of its merge and ideal modes) into an output
// that fails, and the key-length line's numbers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "report/render.h"
#include "report/report.h"

namespace tarn::compare {
namespace {

TEST(CompareProgram, HelpVersionAndResultIntoAFailingOutput) {
  struct Output {
    const char* name;
    int error;
  };
  // The two parts of samples/keys.txt, for merge to join.
  const std::string keys = std::string(TARN_SOURCE_DIR) + "/samples/keys.txt";
  std::vector<std::string> parts;
  for (const char* part : {"1/2", "2/2"}) {
    char name[] = "/tmp/tarn-compare-part-XXXXXX";
    tarn_test::ProcessOptions to_file;
    to_file.stdout_fd = mkstemp(name);
    ASSERT_GE(to_file.stdout_fd, 0);
    parts.push_back(name);
    const auto run = tarn_test::run_program(
        {TARN_COMPARE_BINARY, "-q", "--json", "--part", part, keys}, to_file);
    ::close(to_file.stdout_fd);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  struct Program {
    std::vector<std::string> args;    // after the binary
    const char* name;                 // in its messages
    std::vector<std::string> result;  // arguments that give a result
  };
  std::vector<std::string> merged = {"-q"};
  merged.insert(merged.end(), parts.begin(), parts.end());
  const Program programs[] = {
      {{}, "tarn-compare", {"-q", keys}},
      {{"merge"}, "tarn-compare merge", merged},
      {{"ideal"},
       "tarn-compare ideal",
       {std::string(TARN_SOURCE_DIR) + "/tests/data/wamerican-20.txt"}}};
  for (const Program& program : programs) {
    for (const std::vector<std::string>& what_asked :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--version"},
          program.result}) {
      for (const Output& output :
           {Output{"/dev/full", ENOSPC}, Output{"a pipe without reader", EPIPE}}) {
        int fds[2] = {-1, -1};
        int fd;
        if (output.error == EPIPE) {
          ASSERT_EQ(pipe(fds), 0);
          close(fds[0]);
          fd = fds[1];
        } else {
          fd = open(output.name, O_WRONLY);
          ASSERT_GE(fd, 0);
        }
        tarn_test::ProcessOptions options;
        options.stdout_fd = fd;
        options.ignore_sigpipe = true;
        std::vector<std::string> args = {TARN_COMPARE_BINARY};
        args.insert(args.end(), program.args.begin(), program.args.end());
        args.insert(args.end(), what_asked.begin(), what_asked.end());
        const auto run = tarn_test::run_program(args, options);
        close(fd);
        const std::string what =
            std::string(program.name) + " " + what_asked.front() + " into " + output.name;
        EXPECT_EQ(run.status, 1) << what << ": " << run.err;
        EXPECT_EQ(run.err, std::string(program.name) + ": write error: " +
                               std::strerror(output.error) + "\n")
            << what;
      }
    }
  }
  for (const std::string& part : parts) std::remove(part.c_str());
}

TEST(CompareRender, KeyLengthsAreGroupedLikeEveryNumber) {
  Report report;
  report.path = "keys.txt";
  report.profile.lines = report.profile.keys = 4;
  report.profile.length = {1, 524291, 1048576.5, 1048576.75, 786432.4, 1048577};
  const std::string text = table_text(report);
  EXPECT_NE(text.find("Key length: min 1, quartiles 524,291 / 1,048,576.5 / 1,048,576.75, "
                      "mean 786,432.4, max 1,048,577\n"),
            std::string::npos)
      << text;
}

// Speed over no keys times nothing: each function's figures are "-".
TEST(CompareRender, SpeedWithoutKeysHasNoFigures) {
  Report report;
  report.path = "empty.txt";
  Speed speed;
  speed.rounds = 5;
  speed.results = {{"FNV1A_Brisvalen", 0, 0, {}}, {"XXH32", 0, 0, {}}};
  report.speed = speed;
  const std::string text = table_text(report);
  EXPECT_NE(text.find("No keys, so no statistics.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nFNV1A_Brisvalen       -     -\nXXH32                 -     -\n"),
            std::string::npos)
      << text;
}

// A file name is any bytes; the JSON holds UTF-8 alone, so each byte that is
// not part of a UTF-8 character becomes U+FFFD (the JSON library threw).
TEST(CompareRender, FileNamesThatAreNotUtf8) {
  struct Case {
    std::string path, written;
  };
  const Case cases[] = {
      {"keys.txt", "keys.txt"},
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {"caf\xc3\xa9 \xc3.txt", "caf\xc3\xa9 \xef\xbf\xbd.txt"},  // a character, half of one
  };
  for (const Case& c : cases) {
    Report report;
    report.path = c.path;
    const nlohmann::json j = nlohmann::json::parse(json_text(report));
    EXPECT_EQ(j.at("input").at("path").get<std::string>(), c.written) << c.written;
  }
}

}  // namespace
}  // namespace tarn::compare
