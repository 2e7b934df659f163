// Log sink contract, message copy and the trajectory output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"

using namespace tlm;

namespace {

// The caller's user_data must point to a live std::vector<std::string>. Each line is stored as a
// std::string copy, so it stays valid after the sender's buffer is gone.
void collect(const char* line, void* user_data) {
    static_cast<std::vector<std::string>*>(user_data)->push_back(line);
}

TEST(CalibLog, SinkReceivesLinesOnlyWhenVerbose) {
    std::vector<std::string> lines;
    calib_problem p;
    p.log_fn = collect;
    p.log_user_data = &lines;
    p.verbose = 0;
    calib_log(p, "hidden");
    calib_logf(p, 128, "hidden %d", 1);
    EXPECT_TRUE(lines.empty());
    p.verbose = 1;
    calib_log(p, "shown");
    // The size counts the terminator: 8 leaves room for seven characters, so "cut-after-seven"
    // arrives as "cut-aft".
    calib_logf(p, 8, "%s", "cut-after-seven");
    EXPECT_EQ(lines, (std::vector<std::string>{"shown", "cut-aft"}));
}

TEST(CalibLog, WithoutSinkLinesGoToStandardErrorWithNewline) {
    calib_problem p;
    p.verbose = 1;
    // Capture has to start before the first log call, and reading the captured text also ends it.
    testing::internal::CaptureStderr();
    calib_log(p, "first");
    calib_logf(p, 64, "second %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nsecond 2\n");
}

TEST(CopyMessage, KeepsAtMost255Characters) {
    char dest[MESSAGE_SIZE];
    const std::string long_text(300, 'x');
    copy_message(dest, long_text.c_str());
    EXPECT_EQ(std::string(dest), std::string(255, 'x'));
    copy_message(dest, "short");
    EXPECT_STREQ(dest, "short");
    // The first copy left an 'x' at index 200, so a zero here shows that the short copy cleared
    // the tail as well as ending the string after five characters.
    EXPECT_EQ(dest[200], '\0');
}

struct trajectory_case {
    const char* value;
    std::vector<int> expected;
};

class TrajectoryAt : public ::testing::TestWithParam<trajectory_case> {};

TEST_P(TrajectoryAt, Parses) {
    setenv("TLM_TRAJECTORY_AT", GetParam().value, 1);
    EXPECT_EQ(parse_trajectory_at(), GetParam().expected);
    unsetenv("TLM_TRAJECTORY_AT");
}

// Results come back sorted and without duplicates: "50,10,abc,10, 20" gives 10, 20, 50. Entries
// with no leading number or too large for an int are dropped, while "7x" still counts as 7.
INSTANTIATE_TEST_SUITE_P(Logging, TrajectoryAt,
                         ::testing::Values(trajectory_case{"50,10,abc,10, 20", {10, 20, 50}},
                                           trajectory_case{",,,", {}}, trajectory_case{"x", {}},
                                           trajectory_case{"", {}},
                                           trajectory_case{"25,5,abc,,5,99999999999", {5, 25}},
                                           trajectory_case{"-3,+4,7x", {-3, 4, 7}}));

TEST(Trajectory, UnsetMeansNoRequests) {
    unsetenv("TLM_TRAJECTORY_AT");
    EXPECT_TRUE(parse_trajectory_at().empty());
}

TEST(Trajectory, FileHoldsHeaderAndSeventeenDigitRows) {
    const std::string path = testing::TempDir() + "tlm_trajectory.csv";
    {
        // The inner scope closes the stream, so the old text is on disk before write_trajectory
        // has to replace it.
        std::ofstream stale(path);
        stale << "old contents that must go\n";
    }
    setenv("TLM_TRAJECTORY_OUT", path.c_str(), 1);
    write_trajectory({{10, 0.01}, {30, 1.0 / 3.0}});
    unsetenv("TLM_TRAJECTORY_OUT");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Seventeen significant digits let a double be read back exactly; 0.01 stays short because
    // trailing zeros are not printed.
    EXPECT_EQ(text.str(), "iter,errRp\n10,0.01\n30,0.33333333333333331\n");
    std::remove(path.c_str());
}

TEST(Trajectory, NothingWrittenWithoutRowsOrWritablePath) {
    const std::string path = testing::TempDir() + "tlm_trajectory_none.csv";
    // A file left by an earlier run would make the existence check below fail.
    std::remove(path.c_str());
    setenv("TLM_TRAJECTORY_OUT", path.c_str(), 1);
    write_trajectory({});
    EXPECT_FALSE(std::ifstream(path).good());
    setenv("TLM_TRAJECTORY_OUT", "/nonexistent-dir/x/traj.csv", 1);
    write_trajectory({{1, 0.5}});  // silently ignored
    unsetenv("TLM_TRAJECTORY_OUT");
}

}  // namespace
