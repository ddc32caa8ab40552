/*
 * Checks how AvailableMemoryAt works out the room left from a tree of files and a set of process
 * limits. Each table case writes its files into a temporary directory that takes the place of "/",
 * passes its limits as plain numbers and compares the result with an exact byte count or with no
 * value. A file that a case leaves out is absent from the tree, so the table also fixes what
 * happens when a source cannot be read. The last two tests use the running process instead, and
 * one of them briefly changes the real RLIMIT_DATA.
 */
#include "common/AvailableMemory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

using Qel::Common::AvailableMemory;
using Qel::Common::AvailableMemoryAt;
using Qel::Common::CurrentProcessLimits;
using Qel::Common::ProcessLimits;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

struct File {
    const char* path; // below the stand-in for "/"
    std::string text;
};

struct Case {
    const char* name;
    std::vector<File> files;
    // The address space limit comes first, the data limit second; an empty one sets no bound.
    ProcessLimits limits;
    // No value means that nothing could be read, which is not the same as 0, a limit already used
    // up.
    std::optional<std::uint64_t> expected;
};

std::string Kib(std::uint64_t bytes) { return std::to_string(bytes / 1024) + " kB"; }
std::string Bytes(std::uint64_t bytes) { return std::to_string(bytes) + "\n"; }

// MemAvailable is 4194304 kB, or 4096 MiB, and differs from MemFree, so reading the wrong line
// fails a case.
const File kMemInfo{"proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                                    "MemAvailable:    4194304 kB\nBuffers:          100 kB\n"};
// VmPeak, at 200 MiB, stands before VmSize, at 100 MiB: taking it by mistake would leave no room
// under the 150 MiB limit instead of 50 MiB.
const File kStatus{"proc/self/status", "Name:\tspectrel\nVmPeak:\t  204800 kB\nVmSize:\t" + Kib(100 * MiB)
                                           + "\nVmData:\t" + Kib(50 * MiB) + "\nVmStk:\t     132 kB\n"};

class Readers : public testing::TestWithParam<Case> { };

TEST_P(Readers, TakeTheLeastRoomOfWhatTheyCanRead)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    for (const File& f : GetParam().files) {
        const QString path = root.filePath(f.path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        // The stream is a temporary, so the file is closed and its text written before the next
        // statement runs.
        std::ofstream(path.toStdString()) << f.text;
    }
    const auto room = AvailableMemoryAt(root.path().toStdString(), GetParam().limits);
    EXPECT_EQ(room, GetParam().expected);
}

// Room under a limit is the limit less what is used, and the least room wins; use above the limit
// gives 0. With both process limits, 120 - 100 = 20 MiB beats 100 - 50 = 50 MiB. A cgroup's
// inactive file pages do not count as used: 1024 - (900 - 100) = 224 MiB. In the version 1 case
// the total_inactive_file line is the one that counts: 300 - (200 - 50) = 150 MiB.
const std::vector<Case> kCases = {
    {"MemAvailableAlone", {kMemInfo, kStatus}, {}, 4096 * MiB},
    {"AddressSpaceLimitLessWhatIsMapped", {kMemInfo, kStatus}, {150 * MiB, {}}, 50 * MiB},
    {"DataLimitLessTheData", {kMemInfo, kStatus}, {{}, 80 * MiB}, 30 * MiB},
    {"BothLimitsTheSmallerRoom", {kMemInfo, kStatus}, {120 * MiB, 100 * MiB}, 20 * MiB},
    {"LimitBelowWhatIsMapped", {kMemInfo, kStatus}, {90 * MiB, {}}, 0},
    {"OwnCgroupBelowTheRoot",
     {kMemInfo,
      {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.max", Bytes(1024 * MiB)},
      {"sys/fs/cgroup/user.slice/app.scope/memory.current", Bytes(900 * MiB)},
      {"sys/fs/cgroup/user.slice/app.scope/memory.stat",
       "anon 700000000\nfile 200000000\nactive_file 10\ninactive_file " + std::to_string(100 * MiB) + "\n"},
      {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
      {"sys/fs/cgroup/user.slice/memory.current", Bytes(3000 * MiB)}},
     {},
     224 * MiB},
    {"ParentCgroupHasLessRoom",
     {kMemInfo,
      {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.current", Bytes(10 * MiB)},
      {"sys/fs/cgroup/user.slice/memory.max", Bytes(2048 * MiB)},
      {"sys/fs/cgroup/user.slice/memory.current", Bytes(1990 * MiB)}},
     {},
     58 * MiB},
    {"ContainerCgroupAtTheMountRoot",
     {kMemInfo,
      {"proc/self/cgroup", "0::/\n"},
      {"sys/fs/cgroup/memory.max", Bytes(512 * MiB)},
      {"sys/fs/cgroup/memory.current", Bytes(100 * MiB)}},
     {},
     412 * MiB},
    {"LimitBeyond64BitsIsNoLimit",
     {kMemInfo,
      {"proc/self/cgroup", "0::/\n"},
      {"sys/fs/cgroup/memory.max", "99999999999999999999999\n"},
      {"sys/fs/cgroup/memory.current", Bytes(100 * MiB)}},
     {},
     4096 * MiB},
    {"CgroupPathTheMountDoesNotShow",
     {kMemInfo,
      {"proc/self/cgroup", "0::/docker/4f2a\n"},
      {"sys/fs/cgroup/memory.max", Bytes(512 * MiB)},
      {"sys/fs/cgroup/memory.current", Bytes(12 * MiB)}},
     {},
     500 * MiB},
    {"CgroupV1MemoryController",
     {kMemInfo,
      {"proc/self/cgroup", "9:name=systemd:/\n4:memory:/batch/job7\n3:cpu,cpuacct:/\n0::/\n"},
      {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", Bytes(300 * MiB)},
      {"sys/fs/cgroup/memory/batch/job7/memory.usage_in_bytes", Bytes(200 * MiB)},
      {"sys/fs/cgroup/memory/batch/job7/memory.stat",
       "cache 1\ninactive_file 1\ntotal_inactive_file " + std::to_string(50 * MiB) + "\n"},
      {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/batch/memory.usage_in_bytes", Bytes(900 * MiB)}},
     {},
     150 * MiB},
    {"CgroupV1UsageAboveTheLimit",
     {kMemInfo,
      {"proc/self/cgroup", "4:memory:/job\n"},
      {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", Bytes(300 * MiB)},
      {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", Bytes(310 * MiB)}},
     {},
     0},
    {"MemAvailableSmallest",
     {{"proc/meminfo", "MemAvailable:     102400 kB\n"},
      kStatus,
      {"proc/self/cgroup", "0::/\n"},
      {"sys/fs/cgroup/memory.max", Bytes(400 * MiB)},
      {"sys/fs/cgroup/memory.current", Bytes(100 * MiB)}},
     {600 * MiB, {}},
     100 * MiB},
    {"OnlyALimitReadable", {}, {64 * MiB, {}}, 64 * MiB},
    {"NothingReadable", {}, {}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(FakeSystems, Readers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::uint64_t VmSize()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    std::uint64_t kib = 0;
    // Goes word by word, so the number is the word after the key. If it does not parse, the stream
    // fails, the loop ends and the result is 0.
    while (in >> key)
        if (key == "VmSize:" && in >> kib)
            return kib * 1024;
    return 0;
}

TEST(AvailableMemory, AnAddressSpaceLimitLeavesTheRoomAboveWhatThisProcessMaps)
{
    const std::uint64_t mapped = VmSize();
    ASSERT_GT(mapped, 0u);
    // The limit is only a number handed in; the process's own limits stay as they are.
    const auto room = AvailableMemoryAt("", {mapped + 64 * MiB, {}});
    ASSERT_TRUE(room);
    // What the process maps moves by a few pages between the two readings.
    EXPECT_LE(*room, 65 * MiB);
    EXPECT_GE(*room, 32 * MiB);
}

TEST(AvailableMemory, TheProcessLimitsAreTheSoftOnesSet)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &before), 0);
    // A finite hard limit could refuse the value set below, and a finite soft one would break the
    // last check, which expects no limit.
    if (before.rlim_max != RLIM_INFINITY || before.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "the data size is already limited";
    rlimit set = before;
    // Only the soft limit moves. The hard one stays unlimited, so the soft one can be raised back
    // without privileges.
    set.rlim_cur = (rlim_t)1 << 50; // far above anything a process maps
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &set), 0);
    const ProcessLimits limits = CurrentProcessLimits();
    // Put back before the second reading, which must find RLIM_INFINITY and report it as no value.
    setrlimit(RLIMIT_DATA, &before);
    EXPECT_EQ(limits.data, std::optional<std::uint64_t>(1ull << 50));
    EXPECT_EQ(CurrentProcessLimits().data, std::nullopt) << "unlimited again";
}

} // namespace
