// The serial port: opening, its failures, exclusive access, the pause,
// signals, and the decimal conversion of text replies.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "joulebrake/values.h"
#include "link_fixture.h"
#include "link_internal.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using jb::test::LinkTest;
using namespace std::chrono_literals;

using jb::test::TempDir;

struct OpenError {
    std::string text;
    jb_error_kind kind;
    bool operator==(const OpenError &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpenError; without it a failure would print the struct as raw bytes.
void PrintTo(const OpenError &e, std::ostream *os) {
    *os << "'" << e.text << "' (" << jb_error_kind_name(e.kind) << ")";
}

// Why an open fails, read through both entry points: the text alone and the
// text with its kind must agree.
OpenError open_error(const std::string &path) {
    // A made-up address, neither null nor a real handle. The test does not dereference it; it lets
    // the check below tell that the failed open wrote null into the variable.
    jb_device *dev = reinterpret_cast<jb_device *>(0x1);
    char error[JB_ERROR_TEXT_SIZE] = "untouched";
    EXPECT_EQ(jb_open_with_error(&dev, path.c_str(), 0, error, sizeof error), -1);
    EXPECT_EQ(dev, nullptr);
    OpenError out{"untouched", JB_ERR_NONE};
    char reason[JB_ERROR_TEXT_SIZE] = "untouched";
    dev = reinterpret_cast<jb_device *>(0x1);
    EXPECT_EQ(jb_open_with_reason(&dev, path.c_str(), 0, &out.kind, reason, sizeof reason), -1);
    EXPECT_EQ(dev, nullptr);
    out.text = reason;
    EXPECT_EQ(out.text, error) << "both entry points give the same text";
    return out;
}

// Null arguments are refused before the variable is written, whereas a path that fails to open
// sets it to null. After a null path the caller still finds the old pointer there.
TEST(Open, RefusesNullArgumentsWithoutTouchingTheVariable) {
    jb_device *dev = reinterpret_cast<jb_device *>(0x1);
    EXPECT_EQ(jb_open(nullptr, "/dev/null", 0), -1);
    EXPECT_EQ(jb_open(&dev, nullptr, 0), -1);
    EXPECT_EQ(dev, reinterpret_cast<jb_device *>(0x1));
}

// The text shows how far the open got. The missing path and the directory fail in open itself, the
// directory because it is opened for writing. The regular file does open and is turned away at
// tcgetattr, since it is not a terminal.
TEST(Open, FailuresSayWhichStepFailedAndWhy) {
    TempDir dir;
    const fs::path file = dir.path / "not-a-tty";
    std::ofstream(file) << "x";
    const struct {
        fs::path path;
        OpenError expected;
    } cases[] = {
        {dir.path / "missing", {"open failed: No such file or directory", JB_ERR_NOT_FOUND}},
        {file, {"tcgetattr failed: Inappropriate ioctl for device", JB_ERR_IO}},
        {dir.path, {"open failed: Is a directory", JB_ERR_IO}},
    };
    for (const auto &c : cases) EXPECT_EQ(open_error(c.path.string()), c.expected) << c.path;
}

TEST(Open, PathWithoutTheRightToOpenItReadsAsPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens a file whatever its mode";
    TempDir dir;
    const fs::path file = dir.path / "locked";
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms::none);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(open_error(file.string()), (OpenError{"open failed: Permission denied", JB_ERR_PERMISSION}));
}

TEST(Open, NullKindAndErrorAreAllowed) {
    jb_device *dev = reinterpret_cast<jb_device *>(0x1);
    EXPECT_EQ(jb_open_with_reason(&dev, "/nonexistent/joulebrake", 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(dev, nullptr);
    jb_error_kind kind = JB_ERR_NONE;
    EXPECT_EQ(jb_open_with_reason(&dev, nullptr, 0, &kind, nullptr, 0), -1);
    EXPECT_EQ(kind, JB_ERR_NONE) << "a null path writes nothing";
}

TEST(Open, PlainOpenDoesNotNeedAnErrorBuffer) {
    jb_device *dev = reinterpret_cast<jb_device *>(0x1);
    EXPECT_EQ(jb_open(&dev, "/nonexistent/joulebrake", 0), -1);
    EXPECT_EQ(dev, nullptr);
}

// A null handle has nowhere to keep an error, so it gets a fixed text and kind. That is what a
// caller sees who asks for the last error after a failed open, which leaves null behind.
TEST(Open, NewHandleHasEmptyErrorAndNullHasItsOwnText) {
    jb::sim::Simulator sim;
    jb_device *dev = nullptr;
    ASSERT_EQ(jb_open(&dev, sim.path().c_str(), 0), 0);
    EXPECT_STREQ(jb_last_error(dev), "");
    EXPECT_EQ(jb_last_error_kind(dev), JB_ERR_NONE);
    EXPECT_STREQ(jb_last_error(nullptr), "invalid device");
    EXPECT_EQ(jb_last_error_kind(nullptr), JB_ERR_ARGUMENT);
    jb_close(dev);
    jb_close(nullptr);
}

TEST(Open, OpensAPathLongerThanTheStoredCopy) {
    jb::sim::Simulator sim;
    TempDir dir;
    // Each step adds 41 characters, a slash and 40 letters, until the directory is at least 300
    // long. The parts are kept short because Linux limits a single name to 255 bytes; it is the
    // whole path that has to be long.
    fs::path deep = dir.path;
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    const fs::path link = deep / "ttyJB";
    fs::create_symlink(sim.slave_path(), link);
    ASSERT_GT(link.string().size(), 255u);
    jb_device *dev = nullptr;
    ASSERT_EQ(jb_open(&dev, link.c_str(), 0), 0);
    jb_report report;
    EXPECT_EQ(jb_get_report(dev, &report), 0) << jb_last_error(dev);
    jb_close(dev);
}

TEST(Open, WaitsThePauseBeforeUse) {
    jb::sim::Simulator sim;
    jb_device *dev = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(jb_open(&dev, sim.path().c_str(), 300), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    jb_close(dev);
    ASSERT_EQ(jb_open(&dev, sim.path().c_str(), -5), 0) << "a negative pause is skipped";
    jb_close(dev);
}

TEST(ExclusiveAccess, SecondOpenInTheSameProcessIsRefused) {
    jb::sim::Simulator sim;
    jb_device *first = nullptr;
    ASSERT_EQ(jb_open(&first, sim.path().c_str(), 0), 0);
    EXPECT_EQ(open_error(sim.path()), (OpenError{"port already in use", JB_ERR_BUSY}));
    jb_close(first);
    jb_device *again = nullptr;
    ASSERT_EQ(jb_open(&again, sim.path().c_str(), 0), 0) << "closing releases the port";
    jb_close(again);
}

// Runs jb_open in a child process; its exit status says whether it got the port.
int open_in_child(const std::string &path) {
    const pid_t pid = fork();
    if (pid == 0) {
        char error[JB_ERROR_TEXT_SIZE] = "";
        jb_error_kind kind = JB_ERR_NONE;
        jb_device *dev = nullptr;
        const int rc = jb_open_with_reason(&dev, path.c_str(), 0, &kind, error, sizeof error);
        jb_close(dev);
        // _exit skips the exit handlers and buffered output that the child copied from the parent
        // and that would otherwise run twice. The status is 0 for an opened port, 3 for exactly
        // the busy text and kind, and 4 for another failure, so a wrong refusal cannot pass as the
        // right one.
        _exit(rc == 0 ? 0 : std::string(error) == "port already in use" && kind == JB_ERR_BUSY ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; -1 matches neither 0 nor 3, the values the
    // tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExclusiveAccess, AnotherProcessIsRefusedWhileTheHandleIsOpen) {
    jb::sim::Simulator sim;
    jb_device *dev = nullptr;
    ASSERT_EQ(jb_open(&dev, sim.path().c_str(), 0), 0);
    EXPECT_EQ(open_in_child(sim.path()), 3);
    jb_close(dev);
    EXPECT_EQ(open_in_child(sim.path()), 0);
}

// Signals delivered while the link reads, writes and pauses are resumed
// from, not reported: the handler is installed without SA_RESTART.
class Interrupted : public LinkTest {
protected:
    // The order matters. The handler comes first, because SIGUSR1 by default ends the process. The
    // device is opened next, before the signals start. pthread_self is read here because inside
    // the sender it would name the sender's own thread.
    void SetUp() override {
        struct sigaction action {};
        // An empty handler is enough: a caught signal makes a blocking call return with EINTR,
        // while an ignored one would interrupt nothing.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
        LinkTest::SetUp();
        target_ = pthread_self();
        sender_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                ++sent_;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    // The sender is joined before the old action comes back, or a late signal could meet the
    // default action and end the process. The join is also needed because destroying a joinable
    // std::thread calls std::terminate.
    void TearDown() override {
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
        LinkTest::TearDown();
    }

    struct sigaction previous_ {};
    pthread_t target_{};
    std::thread sender_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
};

TEST_F(Interrupted, ExchangesAndPausesCarryOn) {
    jb_device *second = nullptr;
    // The fixture opened the port before the signals began and with no pause, so it is opened
    // again to have a pause interrupted. dev_ is null in between: if the new open failed, TearDown
    // would otherwise close the old handle a second time.
    jb_close(dev_);
    dev_ = nullptr;
    ASSERT_EQ(jb_open(&second, sim_.path().c_str(), 200), 0) << "pause interrupted";
    dev_ = second;
    // With a signal about every 2 ms, a gap of 40 ms leaves room for some twenty of them while the
    // link waits.
    sim_.add_fault({.kind = jb::sim::Fault::Kind::slow_bytes, .command = 0x00, .count = 1, .gap = 40ms});
    jb_report report;
    EXPECT_EQ(jb_get_report(dev_, &report), 0) << jb_last_error(dev_);
    EXPECT_EQ(jb_identify(dev_), 0) << jb_last_error(dev_);
    jb_capabilities caps;
    EXPECT_EQ(jb_query_capabilities(dev_, &caps), 0) << jb_last_error(dev_);
    // 50 exchanges at least, and on until 50 signals came among them (a busy
    // machine runs the sender less often).
    for (int i = 0; i < 50 || (sent_.load() <= 50 && i < 20000); ++i)
        ASSERT_EQ(jb_set(dev_, JB_MODE_CURRENT, 100, &report), 0) << jb_last_error(dev_);
    // The loop also ends after 20000 exchanges, so the count is checked again: with few signals
    // the exchanges would prove little.
    EXPECT_GT(sent_.load(), 50);
}

struct ParseCase {
    const char *text;
    int result;
    uint32_t value;
};

// 4294967296 is one past the largest uint32_t. 18446744073709551615 still fits 64 bits, so a check
// for 64-bit overflow alone would let it through, cut to 4294967295. The minus sign needs a
// refusal of its own, since the strtoul family accepts "-1" and wraps it round to a large number.
TEST(ParseU32, WholeTextMustBeOneDecimalThatFitsThirtyTwoBits) {
    const ParseCase cases[] = {
        {"42", 0, 42},
        {"4294967295", 0, 4294967295u},
        {"  7", 0, 7},  // leading white space is skipped
        {"0", 0, 0},
        {"", -1, 0},
        {"42 ", -1, 0},
        {"4x", -1, 0},
        {"4294967296", -1, 0},
        {"18446744073709551615", -1, 0},
        {"-1", -1, 0},
        {" -5", -1, 0},
    };
    for (const ParseCase &c : cases) {
        // A zeroed struct is enough here: the parser leaves its error text and kind in it, and no
        // port is involved.
        jb_device dev{};
        uint32_t value = 99;
        EXPECT_EQ(jb_parse_u32(&dev, c.text, &value), c.result) << "'" << c.text << "'";
        if (c.result == 0) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, 99u) << "untouched on failure: " << c.text;
            EXPECT_EQ(std::string(dev.last_error), "invalid numeric response: '" + std::string(c.text) + "'");
            EXPECT_EQ(jb_last_error_kind(&dev), JB_ERR_PROTOCOL) << c.text;
        }
    }
}

// The cut affects the text alone; the kind is kept. With a null device there is nowhere to store
// the error, and the call drops it.
TEST(ErrorText, IsCutTo255Characters) {
    jb_device dev{};
    const std::string longer(400, 'e');
    jb_set_error(&dev, JB_ERR_IO, "%s", longer.c_str());
    EXPECT_EQ(std::string(jb_last_error(&dev)), std::string(255, 'e'));
    EXPECT_EQ(jb_last_error_kind(&dev), JB_ERR_IO);
    jb_set_error(nullptr, JB_ERR_IO, "%s", "ignored");
}

// ---- low latency at open, through a recording seam ----

namespace low_latency {

// One TIOCGSERIAL or TIOCSSERIAL as the port made it.
struct Call {
    unsigned long request;
    int flags;  // what a SET asked for; what a GET handed back
    bool operator==(const Call &) const = default;
};

void PrintTo(const Call &call, std::ostream *os) {
    *os << (call.request == TIOCGSERIAL ? "GET" : "SET") << " 0x" << std::hex << call.flags;
}

// The driver of a bridge as far as the port can tell: flags to hand out, or
// a failing ioctl, as a pty or cdc_acm gives.
struct Driver {
    int flags = 0;
    bool get_fails = false;
    bool set_fails = false;
    std::vector<Call> calls;

    static int call(void *context, int, unsigned long request, serial_struct *serial) {
        auto &driver = *static_cast<Driver *>(context);
        if (request == TIOCGSERIAL) {
            if (driver.get_fails) return errno = ENOTTY, -1;
            *serial = serial_struct{};
            serial->flags = driver.flags;
        }
        // A GET has filled in the flags by now, so one entry serves both requests. A refused GET
        // has already returned and leaves no entry; a refused SET is entered here before it fails,
        // and driver.flags stays as it was.
        driver.calls.push_back({request, serial->flags});
        if (request == TIOCSSERIAL) {
            if (driver.set_fails) return errno = EINVAL, -1;
            driver.flags = serial->flags;
        }
        return 0;
    }
};

constexpr int kOtherFlag = ASYNC_SPD_HI;  // a setting of its own that must survive

// The first row adds the low-latency bit to what GET returned, so kOtherFlag appears in both SETs,
// and the close writes the old flags back. If the bit is already there, nothing is changed or
// restored. A refused GET is not followed by a SET, and a refused SET leaves nothing to undo; the
// open succeeds in all four rows.
TEST(LowLatency, IsAskedForAtOpenAndTheOldFlagsComeBackAtClose) {
    const struct {
        const char *name;
        Driver driver;
        std::vector<Call> at_open, at_close;
    } cases[] = {
        {"a bridge",
         {kOtherFlag, false, false, {}},
         {{TIOCGSERIAL, kOtherFlag}, {TIOCSSERIAL, kOtherFlag | ASYNC_LOW_LATENCY}},
         {{TIOCSSERIAL, kOtherFlag}}},
        {"already low latency",
         {ASYNC_LOW_LATENCY, false, false, {}},
         {{TIOCGSERIAL, ASYNC_LOW_LATENCY}},
         {}},
        {"no serial settings (pty, cdc_acm)", {0, true, false, {}}, {}, {}},
        {"the setting refused",
         {0, false, true, {}},
         {{TIOCGSERIAL, 0}, {TIOCSSERIAL, ASYNC_LOW_LATENCY}},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jb::sim::Simulator sim;
        Driver driver = c.driver;
        // The seam points at driver and jb_close calls through it again, so driver has to live
        // until the handle is closed.
        const jb_serial_ioctl seam{Driver::call, &driver};
        jb_device *dev = nullptr;
        char error[JB_ERROR_TEXT_SIZE] = "";
        ASSERT_EQ(jb_open_port(&dev, sim.path().c_str(), 0, nullptr, &seam, nullptr, error, sizeof error), 0)
            << error;
        EXPECT_EQ(driver.calls, c.at_open);
        EXPECT_EQ(jb_identify(dev), 0) << jb_last_error(dev);
        driver.calls.clear();
        jb_close(dev);
        EXPECT_EQ(driver.calls, c.at_close);
    }
}

TEST(LowLatency, APtyRefusesTheSerialIoctlsAndStillOpens) {
    jb::sim::Simulator sim;
    struct Forwarded {
        std::vector<int> results;
        static int call(void *context, int fd, unsigned long request, serial_struct *serial) {
            const int result = ioctl(fd, request, serial);
            static_cast<Forwarded *>(context)->results.push_back(result);
            return result;
        }
    } forwarded;
    const jb_serial_ioctl seam{Forwarded::call, &forwarded};
    jb_device *dev = nullptr;
    ASSERT_EQ(jb_open_port(&dev, sim.path().c_str(), 0, nullptr, &seam, nullptr, nullptr, 0), 0);
    EXPECT_EQ(forwarded.results, std::vector<int>{-1}) << "TIOCGSERIAL asked once, refused";
    EXPECT_EQ(jb_identify(dev), 0) << jb_last_error(dev);
    jb_close(dev);
    EXPECT_EQ(forwarded.results.size(), 1u) << "nothing to restore";
}

}  // namespace low_latency

}  // namespace
