// SPDX-License-Identifier: MIT
// What tarn-compare writes besides its tables: --help and --version (of the
// program and of its merge and ideal modes) into an output that fails, and
// the key-length line's numbers.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "render.h"
#include "report.h"

namespace tarn::compare {
namespace {

TEST(CompareProgram, HelpAndVersionIntoAFailingOutput) {
  struct Output {
    const char* name;
    int error;
  };
  struct Program {
    std::vector<std::string> args;  // after the binary
    const char* name;               // in its messages
  };
  const Program programs[] = {
      {{}, "tarn-compare"}, {{"merge"}, "tarn-compare merge"}, {{"ideal"}, "tarn-compare ideal"}};
  for (const Program& program : programs) {
    for (const char* flag : {"--help", "--version"}) {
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
        args.push_back(flag);
        const auto run = tarn_test::run_program(args, options);
        close(fd);
        const std::string what = std::string(program.name) + " " + flag + " into " + output.name;
        EXPECT_EQ(run.status, 1) << what << ": " << run.err;
        EXPECT_EQ(run.err, std::string(program.name) + ": write error: " +
                               std::strerror(output.error) + "\n")
            << what;
      }
    }
  }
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

}  // namespace
}  // namespace tarn::compare
