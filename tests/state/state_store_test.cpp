// The state store on a real directory: what it creates, what a reopen
// sees, how it mends an interrupted append, refuses a damaged or unsafe
// file, moves one aside, rewrites itself, and what a failed write leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/state_dir.h"
#include "state/state_store.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own. dir lies three levels below root and none of
// them exist yet, so a test that opens the store without preparing anything also checks that they
// get created.
class StateStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "state_store.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root + "/a/b/state";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A refusal comes back as nullptr with the reason in *error. Let go of the returned store
    // before opening dir again, because a second open is refused while the first store lives.
    std::unique_ptr<StateStore> open(StateImage *image, std::string *error, bool reset = false,
                                     std::vector<std::string> *notices = nullptr)
    {
        StateStoreOptions o;
        o.dir = dir;
        o.reset = reset;
        std::vector<std::string> ignored;
        return StateStore::open(o, image, notices != nullptr ? notices : &ignored, error);
    }
    // Commits batches of 100 updates over 50 types, kept in *live, until the
    // store wants a rewrite of its live records; false when it did not by
    // update `limit`.
    static bool grow_until_rewrite_wanted(StateStore &store, StateImage *live, int32_t *v,
                                          int32_t limit, std::string *error)
    {
        // A policy record takes 16 bytes, so the argument is the size of the live records without
        // the header. *v goes on from call to call, and stopping at the limit puts no reason of
        // its own in *error.
        while (!store.wants_compaction(16 * live->policies.size())) {
            if (*v >= limit) {
                return false;
            }
            // A batch holds each of the 50 types twice, 1600 bytes in all; the later value wins in
            // the file as it does in *live.
            for (int i = 0; i < 100; ++i, ++*v) {
                append_policy(store.batch(), *v % 50, *v);
                live->policies[*v % 50] = *v;
            }
            if (!store.commit(error)) {
                return false;
            }
        }
        return true;
    }
    // A store whose file is bounded to 4096 bytes.
    std::unique_ptr<StateStore> open_bounded(StateImage *image, std::string *error)
    {
        StateStoreOptions o;
        o.dir = dir;
        o.max_size = 4096;
        std::vector<std::string> notices;
        return StateStore::open(o, image, &notices, error);
    }
    std::string file() const { return dir + "/state.log"; }
    // Reads the file without going through the store. A missing file comes out as an empty vector,
    // the same as an empty file.
    std::vector<uint8_t> bytes() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::vector<uint8_t> &b) const
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    std::string root, dir;
};

mode_t mode_of(const std::string &p)
{
    // lstat looks at a symbolic link itself and not at its target. If it fails, st stays zero and
    // the result is 0, which none of the expected modes equals.
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(StateStoreTest, commits_survive_a_reopen_in_an_owner_only_directory)
{
    StateImage image;
    std::string error;
    {
        auto store = open(&image, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_TRUE(image.policies.empty());
        append_policy(store->batch(), 3, 30);
        append_id(store->batch(), 2, IdOwner{7, 1000, 99});
        ASSERT_TRUE(store->commit(&error)) << error;
        append_policy(store->batch(), 3, 31);
        ASSERT_TRUE(store->commit(&error)) << error;
        EXPECT_EQ(store->stats().commits, 2u);
        EXPECT_EQ(store->stats().file_bytes, bytes().size());
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(root + "/a"), 0755u);
    auto store = open(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    // The test never put these values into image itself, so they can only come from the file,
    // where the later 3=31 replaces 3=30.
    EXPECT_EQ(image.policies, (std::map<int32_t, int32_t>{{3, 31}}));
    EXPECT_EQ(image.ids.at(2), (IdOwner{7, 1000, 99}));
}

TEST_F(StateStoreTest, an_interrupted_append_is_cut_off_and_appending_goes_on_after_good_data)
{
    StateImage image;
    std::string error;
    {
        auto store = open(&image, &error);
        ASSERT_NE(store, nullptr) << error;
        append_policy(store->batch(), 1, 1);
        ASSERT_TRUE(store->commit(&error));
    }
    std::vector<uint8_t> b = bytes();
    const size_t good = b.size();
    append_policy(&b, 2, 2);
    b.resize(b.size() - 3); // the crash came in the middle of the write
    write_bytes(b);
    std::vector<std::string> notices;
    {
        auto store = open(&image, &error, false, &notices);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(image.policies, (std::map<int32_t, int32_t>{{1, 1}}));
        ASSERT_EQ(notices.size(), 1u);
        // The 16 byte record lost 3 bytes, so 13 are left to cut. good is 32: the header and one
        // policy record of 16 bytes each.
        EXPECT_NE(notices[0].find(file() + ": cut off 13 bytes after offset " +
                                  std::to_string(good)),
                  std::string::npos)
            << notices[0];
        // The cut happens in open, before anything is appended. Were the 13 bytes still there, the
        // next record would follow a broken one, and a broken record with data after it gets the
        // file refused.
        EXPECT_EQ(bytes().size(), good);
        append_policy(store->batch(), 3, 3);
        ASSERT_TRUE(store->commit(&error));
    }
    auto store = open(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(image.policies, (std::map<int32_t, int32_t>{{1, 1}, {3, 3}}));
}

TEST_F(StateStoreTest, a_damaged_file_is_refused_naming_it_and_reset_moves_it_aside)
{
    StateImage image;
    std::string error;
    {
        auto store = open(&image, &error);
        ASSERT_NE(store, nullptr) << error;
        append_policy(store->batch(), 1, 1);
        append_policy(store->batch(), 2, 2);
        ASSERT_TRUE(store->commit(&error));
    }
    std::vector<uint8_t> b = bytes();
    // Offset 25 is the second byte of the first record's body, since its own 8 byte header starts
    // at 16. The whole second record behind it, 16 bytes, rules out an interrupted append.
    b[kStateHeaderSize + 9] ^= 0x40; // inside the first record
    write_bytes(b);
    EXPECT_EQ(open(&image, &error), nullptr);
    EXPECT_EQ(error, "state file " + file() + ": record at offset 16: fails its checksum, " +
                         "with 16 bytes after it (--reset-state moves it aside and starts empty)");
    EXPECT_EQ(bytes(), b); // refused, not touched

    std::vector<std::string> notices;
    auto store = open(&image, &error, true, &notices);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_TRUE(image.policies.empty());
    ASSERT_EQ(notices.size(), 1u);
    // The new name stands between " aside to ", which is 10 characters long, and the first
    // semicolon, so a change to the notice's wording breaks this lookup.
    const std::string moved = notices[0].substr(notices[0].find(" aside to ") + 10,
                                                notices[0].find(';') - notices[0].find(" aside to ") - 10);
    std::ifstream aside(moved, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(aside), {}), b) << moved;
}

TEST_F(StateStoreTest, a_second_server_on_the_directory_is_refused)
{
    StateImage image;
    std::string error;
    auto first = open(&image, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(open(&image, &error), nullptr);
    EXPECT_EQ(error, "state directory " + dir + " is in use by another server");
    // Destroying the store gives the directory up, so the refusal above came from the live store
    // and not from something left on disk.
    first.reset();
    EXPECT_NE(open(&image, &error), nullptr) << error;
}

// make prepares the directory before the store is opened. problem may hold the word ROOT once; the
// test puts its temporary directory there, a path that is not known when the table is built.
struct UnsafeSetup {
    const char *name;
    void (*make)(const std::string &root, const std::string &dir);
    const char *problem;
};

const UnsafeSetup kUnsafe[] = {
    {"state_dir_writable_by_others",
     [](const std::string &, const std::string &d) {
         fs::create_directories(d);
         // chmod sets the mode whatever the umask is, while the mode that create_directories gives
         // depends on it.
         chmod(d.c_str(), 0777);
     },
     "is writable by others"},
    {"parent_writable_by_others",
     [](const std::string &r, const std::string &) {
         // The state directory itself does not exist here, so the refusal has to come from a look
         // at the directories above it.
         fs::create_directories(r + "/a");
         chmod((r + "/a").c_str(), 0777);
     },
     "directory ROOT/a is writable by others"},
    {"state_dir_is_a_symlink",
     [](const std::string &r, const std::string &d) {
         fs::create_directories(r + "/elsewhere");
         chmod((r + "/elsewhere").c_str(), 0700);
         fs::create_directories(r + "/a/b");
         fs::create_directory_symlink(r + "/elsewhere", d);
     },
     "is not a directory (or is a symbolic link)"},
    {"state_file_is_a_symlink",
     [](const std::string &r, const std::string &d) {
         fs::create_directories(d);
         chmod(d.c_str(), 0700);
         std::ofstream(r + "/target").put('x');
         fs::create_symlink(r + "/target", d + "/state.log");
     },
     "state file: ROOT/a/b/state/state.log is a symbolic link, not a regular file"},
    {"state_file_is_a_directory",
     [](const std::string &, const std::string &d) {
         fs::create_directories(d + "/state.log");
         chmod(d.c_str(), 0700);
     },
     "state file: ROOT/a/b/state/state.log is a directory, not a regular file"},
    {"state_file_is_a_fifo",
     [](const std::string &, const std::string &d) {
         fs::create_directories(d);
         chmod(d.c_str(), 0700);
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // store that simply opened the path would hang the test.
         mkfifo((d + "/state.log").c_str(), 0600);
     },
     "state file: ROOT/a/b/state/state.log is a FIFO, not a regular file"},
};

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would not do, as it
// brings a Test base of its own.
class UnsafeStateDir : public StateStoreTest, public ::testing::WithParamInterface<UnsafeSetup> {};

TEST_P(UnsafeStateDir, is_refused_with_the_reason)
{
    GetParam().make(root, dir);
    StateImage image;
    std::string error;
    EXPECT_EQ(open(&image, &error), nullptr);
    std::string want = GetParam().problem;
    if (const size_t at = want.find("ROOT"); at != std::string::npos) {
        want.replace(at, 4, root);
    }
    EXPECT_NE(error.find(want), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Setups, UnsafeStateDir, ::testing::ValuesIn(kUnsafe),
                         [](const auto &info) { return std::string(info.param.name); });

// A state file another user owns could say anything about whose ids are
// whose: it is refused, naming the owner, and left as it is.
TEST_F(StateStoreTest, a_state_file_of_another_user_is_refused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    {
        StateImage image;
        std::string error;
        ASSERT_NE(open(&image, &error), nullptr) << error;
    }
    const auto before = bytes();
    // bytes gives an empty vector for a missing file too, so without this check the comparison
    // after the refusal could prove nothing.
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(chown(file().c_str(), 65534, 65534), 0);
    StateImage image;
    std::string error;
    EXPECT_EQ(open(&image, &error), nullptr);
    EXPECT_NE(error.find("state file " + file() + " belongs to uid 65534"), std::string::npos)
        << error;
    EXPECT_EQ(bytes(), before);
    // Given back to the server's user, it loads again.
    ASSERT_EQ(chown(file().c_str(), geteuid(), getegid()), 0);
    EXPECT_NE(open(&image, &error), nullptr) << error;
}

TEST_F(StateStoreTest, compaction_rewrites_the_file_to_its_live_records)
{
    StateImage image;
    std::string error;
    auto store = open(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    StateImage live;
    int32_t v = 0;
    ASSERT_TRUE(grow_until_rewrite_wanted(*store, &live, &v, 1000000, &error))
        << "never wants compaction: " << error;
    const uint64_t before = store->stats().file_bytes;
    ASSERT_TRUE(store->compact(live, &error)) << error;
    EXPECT_EQ(store->stats().compactions, 1u);
    EXPECT_NE(store->stats().last_compaction_ms, 0u);
    // Fifty types with one 16 byte record each behind the 16 byte header make 816 bytes, however
    // many updates came before.
    EXPECT_EQ(store->stats().file_bytes, kStateHeaderSize + 50 * 16);
    EXPECT_LT(store->stats().file_bytes, before);
    EXPECT_EQ(bytes().size(), store->stats().file_bytes);
    EXPECT_FALSE(fs::exists(dir + "/state.log.tmp"));
    // Appending has to go on in the rewritten file. A store still writing to the old one would
    // lose this update, and the reopen below would show it.
    append_policy(store->batch(), 7, -7);
    live.policies[7] = -7;
    ASSERT_TRUE(store->commit(&error)) << error;
    store.reset();
    ASSERT_NE(open(&image, &error), nullptr) << error;
    EXPECT_EQ(image.policies, live.policies);
}

TEST_F(StateStoreTest, a_failed_rewrite_is_tried_again_only_once_the_file_has_grown)
{
    StateImage image;
    std::string error;
    auto store = open(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    StateImage live;
    int32_t v = 0;
    ASSERT_TRUE(grow_until_rewrite_wanted(*store, &live, &v, 1000000, &error))
        << "never wants compaction: " << error;
    // A file size limit below the rewrite's size makes its write fail
    // (EFBIG, with SIGXFSZ ignored), whatever the directory holds.
    {
        const auto old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit small = before;
        // The rewrite needs 816 bytes, so it cannot finish within 64. Only the soft limit is
        // lowered, so that it can be raised again.
        small.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool compacted = store->compact(live, &error);
        // The limit and the signal handler apply to the whole process, so both are put back before
        // the checks, which may write output of their own.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(compacted);
        EXPECT_NE(error.find("state.log.tmp"), std::string::npos) << error;
    }
    EXPECT_FALSE(store->wants_compaction(16 * live.policies.size()))
        << "a failed rewrite would be tried again on every commit";
    const uint64_t failed_at = store->stats().file_bytes;
    ASSERT_TRUE(grow_until_rewrite_wanted(*store, &live, &v, 2000000, &error))
        << "never wants a rewrite again: " << error;
    // The file must gain at least 64 KiB, 65536 bytes, before the next try. At 1600 bytes a batch
    // that takes 41 commits or more.
    EXPECT_GE(store->stats().file_bytes, failed_at + (64u << 10));
    ASSERT_TRUE(store->compact(live, &error)) << error;
    EXPECT_EQ(store->stats().compactions, 1u);
}

// The file never passes its bound: near it the store wants a rewrite, and a
// batch that would pass it fails for space and is stored by a rewrite.
TEST_F(StateStoreTest, the_file_stays_within_its_bound_and_a_batch_over_it_is_stored_by_a_rewrite)
{
    StateImage image;
    std::string error;
    auto store = open_bounded(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(store->keep_reserve(16 * 10, &error));
    EXPECT_GE(fs::file_size(dir + "/state.reserve"), 4096u);
    StateImage live;
    uint64_t rewrites = 0;
    for (int32_t v = 0; v < 2000; ++v) {
        append_policy(store->batch(), v % 10, v);
        // live takes the update before the commit is tried, so after a commit that fails for space
        // the rewrite from live stores that batch as well.
        live.policies[v % 10] = v;
        if (!store->commit(&error)) {
            ASSERT_TRUE(store->space_short()) << error;
            EXPECT_NE(error.find("--state-max-size"), std::string::npos) << error;
            ASSERT_TRUE(store->compact_in_reserve(live, &error)) << error;
            ASSERT_TRUE(store->keep_reserve(16 * 10, &error));
        } else if (store->wants_compaction(16 * live.policies.size())) {
            ++rewrites;
            ASSERT_TRUE(store->compact(live, &error)) << error;
        }
        ASSERT_LE(store->stats().file_bytes, 4096u);
    }
    EXPECT_GT(rewrites, 0u) << "never rewritten before the bound";
    // A batch past the bound at once fails for space; the rewrite that
    // stores it gives up the reserve first.
    ASSERT_TRUE(fs::exists(dir + "/state.reserve"));
    // 300 records of 16 bytes are 4800 bytes, more than 4096 by themselves, so the commit fails
    // however little the file holds.
    for (int32_t v = 0; v < 300; ++v) {
        append_policy(store->batch(), v % 10, v);
        live.policies[v % 10] = v;
    }
    ASSERT_FALSE(store->commit(&error));
    ASSERT_TRUE(store->space_short()) << error;
    ASSERT_TRUE(store->compact_in_reserve(live, &error)) << error;
    EXPECT_FALSE(fs::exists(dir + "/state.reserve")) << "the rewrite takes its space";
    store.reset();
    ASSERT_NE(open_bounded(&image, &error), nullptr) << error;
    EXPECT_EQ(image.policies, live.policies);
}

// A live state larger than the bound cannot be rewritten into it.
TEST_F(StateStoreTest, a_live_state_over_the_bound_is_not_rewritten)
{
    StateImage image;
    std::string error;
    auto store = open_bounded(&image, &error);
    ASSERT_NE(store, nullptr) << error;
    StateImage live;
    // 400 records and the header need 6416 bytes, while 4096 has room for 255 policies at most: 16
    // + 255 * 16 = 4096.
    for (int32_t t = 0; t < 400; ++t) {
        live.policies[t] = t;
    }
    EXPECT_FALSE(store->compact(live, &error));
    EXPECT_NE(error.find("does not fit the state file's bound of 4096 bytes"), std::string::npos)
        << error;
}

// A write that fails part way (here at the file-size limit) acknowledges
// nothing of its batch and leaves the file as it was; once writes work
// again the store goes on.  Run in a child: the limit is per process.
// The child's exit code names the first step that went wrong.
int failed_write_steps(const std::function<std::unique_ptr<StateStore>(StateImage *, std::string *)> &open,
                       const std::function<std::vector<uint8_t>()> &bytes, const std::string &file)
{
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, which the
    // store can report.
    std::signal(SIGXFSZ, SIG_IGN);
    StateImage image;
    std::string error;
    auto store = open(&image, &error);
    if (store == nullptr) return 10;
    append_policy(store->batch(), 1, 1);
    if (!store->commit(&error)) return 11;
    const uint64_t good = store->stats().file_bytes;
    rlimit lim{};
    // The batch below is 64 bytes but only 20 fit: one whole record and 4 bytes of the next. That
    // whole record would load on a reopen, so the file has to go back to its old size.
    lim.rlim_cur = good + 20;
    lim.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &lim);
    for (int i = 0; i < 4; ++i) append_policy(store->batch(), 2, i);
    if (store->commit(&error)) return 12;
    if (error.find("cannot write state file " + file + ": File too large") != 0) return 13;
    // A failed commit drops its batch. If it were kept, the next commit would store the type 2
    // updates that were reported as failed.
    if (store->has_batch() || store->stats().failed_commits != 1) return 14;
    if (bytes().size() != good) return 15;
    lim.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &lim);
    append_policy(store->batch(), 3, 3);
    if (!store->commit(&error)) return 16;
    store.reset();
    if (open(&image, &error) == nullptr) return 17;
    const std::map<int32_t, int32_t> want{{1, 1}, {3, 3}};
    if (image.policies != want) return 18;
    return 0;
}

TEST_F(StateStoreTest, a_failed_write_leaves_the_file_as_it_was_before_the_batch)
{
    // open and bytes are protected members of the fixture, which the free function cannot call, so
    // they are passed in as lambdas.
    auto opener = [this](StateImage *image, std::string *error) { return open(image, error); };
    auto reader = [this] { return bytes(); };
    // _Exit ends the child without running destructors or TearDown, so the temporary directory is
    // left for the parent to remove.
    EXPECT_EXIT(std::_Exit(failed_write_steps(opener, reader, file())),
                ::testing::ExitedWithCode(0), "");
}

TEST(StateDir, defaults_to_the_service_managers_directory_else_beside_the_socket)
{
    const char *old = std::getenv("STATE_DIRECTORY");
    // Copied because changing the environment may invalidate the pointer from getenv; old itself
    // is only compared with nullptr afterwards.
    const std::string saved = old != nullptr ? old : "";
    unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(default_state_dir("/run/x/.sock"), "/run/x/.sock.state");
    setenv("STATE_DIRECTORY", "/var/lib/pwd-policy:/var/lib/other", 1);
    // STATE_DIRECTORY may list several paths separated by colons, and the first one is taken.
    EXPECT_EQ(default_state_dir("/run/x/.sock"), "/var/lib/pwd-policy");
    // A variable that was unset is removed again rather than set to an empty string, so later
    // tests see the environment as it was.
    if (old != nullptr) {
        setenv("STATE_DIRECTORY", saved.c_str(), 1);
    } else {
        unsetenv("STATE_DIRECTORY");
    }
}

} // namespace
} // namespace tools
