// The run history on a disk that fills up during a run: the server as a
// process, its history on a small tmpfs of its own (mounting one needs root;
// the test is skipped elsewhere).
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server_fixture.h"

namespace jb::test {
namespace {

// A tmpfs of a fixed size, detached when the test ends.
struct SmallDisk {
    std::string path;
    std::string failure;  // why it could not be mounted; empty when it is

    SmallDisk(std::string at, const char *size) : path(std::move(at)) {
        std::filesystem::create_directories(path);
        const std::string data = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
            failure = std::strerror(errno);
    }
    ~SmallDisk() {
        if (failure.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Writes a file until the disk refuses another byte.
    void fill() const {
        const int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        static const char zeros[4096] = {};
        for (std::size_t size : {sizeof zeros, std::size_t{1}})
            while (::write(fd, zeros, size) > 0) {
            }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void free() const { std::filesystem::remove(path + "/filler"); }
};

// A cell of 5 Ah, 600 times faster than real time: at 1 A it lasts half a minute.
constexpr double kTimeScale = 600;

class FullDisk : public ServerTest {
protected:
    FullDisk() : disk_(dir_.file("disk"), "2m") {
        sim::SourceModel battery;
        battery.battery_capacity_mah = 5000;
        battery.time_scale = kTimeScale;
        replace_sims(sims_, battery);
        db_path_ = disk_.path + "/history.db";
    }

    void SetUp() override {
        if (!disk_.failure.empty())
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << disk_.failure
                         << "): this test needs root";
    }

    static std::string discharge() {
        return R"({"procedure":"discharge","current":"1A","cutoff":"9.1V","time_scale":)" +
               std::to_string(kTimeScale) + "}";
    }

    Json progress() const { return get_json("/api/loads/left/procedures/current"); }

    SmallDisk disk_;
};

// The run goes on while its samples cannot be written, counts them as
// dropped, and its ending waits until the disk takes it; a start the
// history cannot record is refused before the load is touched, and the
// latest run stays known.
TEST_F(FullDisk, ARunThatMeetsAFullDiskEndsItsRecordOnceTheDiskHasRoomAndCountsTheLostSamples) {
    start();
    const httplib::Result started = post("/api/loads/left/procedures", discharge());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 202) << started->body;
    const int64_t id = Json::parse(started->body)["run"].get<int64_t>();
    ASSERT_TRUE(wait_until([&] { return get_json("/api/runs/" + std::to_string(id))["samples"].size() >= 3; }));

    disk_.fill();
    ASSERT_TRUE(wait_until([&] { return progress()["samples_dropped"].get<int64_t>() >= 10; }))
        << progress().dump() << server_->err();
    ASSERT_EQ(post("/api/loads/left/procedures/current/cancel", "")->status, 202);
    ASSERT_TRUE(wait_until([&] { return !progress()["result"].is_null(); })) << server_->err();
    const Json ended = progress();
    EXPECT_EQ(ended["result"]["end_reason"], "cancelled");
    const int64_t lost = ended["result"]["samples_lost"].get<int64_t>();
    EXPECT_EQ(ended["samples_dropped"].get<int64_t>(), lost);
    EXPECT_NE(ended["result"]["note"].get<std::string>().find("did not reach the history"), std::string::npos);
    EXPECT_EQ(left().state().target, 0u);

    // Refused while the history cannot write, with the load as it was.
    left().clear_received();
    const httplib::Result refused = post("/api/loads/left/procedures", discharge());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507) << refused->body;
    EXPECT_NE(refused->body.find("the run cannot be recorded"), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find("full"), std::string::npos) << refused->body;
    EXPECT_TRUE(only_queries(left().received()));
    EXPECT_EQ(progress()["run"], id) << "the latest run is still the load's";

    // Room again: the ending is written, with what reached the file and what did not.
    disk_.free();
    Json run;
    ASSERT_TRUE(wait_until([&] {
        run = get_json("/api/runs/" + std::to_string(id));
        return run.is_object() && run["status"] != "running";
    })) << run.dump() << server_->err();
    EXPECT_EQ(run["status"], "cancelled");
    EXPECT_EQ(run["result"]["samples_lost"], lost);
    EXPECT_EQ(static_cast<int64_t>(run["samples"].size()) + lost, ended["samples"].get<int64_t>());
    EXPECT_NE(server_->err().find("the history writes again"), std::string::npos) << server_->err();
    EXPECT_EQ(post("/api/loads/left/procedures", discharge())->status, 202);
}

}  // namespace
}  // namespace jb::test
