// Replays the fuzz seeds and every kept regression input through the fuzz
// harnesses under the sanitizers of this build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_harness.h"

namespace {

namespace fs = std::filesystem;

// Pairs a harness with the directory name its inputs sit under. The name also becomes part of the
// test name, so it has to stay within letters, digits and underscores.
struct Target {
    const char *name;
    int (*run)(const uint8_t *, size_t);
};

const Target kTargets[] = {
    {"codecs", fuzz::run_codecs},
    {"server_read", fuzz::run_server_read},
    {"client_read", fuzz::run_client_read},
    {"transport", fuzz::run_transport},
    {"state_load", fuzz::run_state_load},
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

// gtest finds this by argument lookup and prints the short name; without it a failing parameter
// would be shown as the raw bytes of two pointers.
void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }

TEST_P(FuzzReplay, seeds_and_regression_inputs_run_clean)
{
    const Target &t = GetParam();
    size_t replayed = 0;
    // Both directories feed one count, so a target still passes when one of the two is absent.
    for (const char *kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(PWD_POLICY_FUZZ_DIR) / kind / t.name;
        if (!fs::exists(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir)) {
            // Dot files are skipped because they would otherwise raise the count and let a
            // directory without real inputs pass.
            if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0);
            ++replayed;
        }
    }
    // A missing directory is skipped silently above, so this check is what stops a wrong path or
    // an empty corpus from passing with nothing run.
    EXPECT_GT(replayed, 0u) << "no seed for " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
