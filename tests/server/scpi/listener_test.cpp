// The SCPI socket: who may connect, line framing, and hostile clients (a
// megabyte line, binary garbage, a client that never reads) that must leave
// the server, the other clients and the load unharmed.
#include "listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "tcp_client.h"
#include "wait_until.h"
#include "wire.h"

namespace {

using jb::scpi::Listener;
using jb::test::Bytes;
using jb::test::TcpClient;
using namespace std::chrono_literals;

// The reply to *IDN? from the simulated load. Besides checking identity, the tests use it as a
// sign that a connection still works.
constexpr const char *kIdentity = "Joulebrake,JB-150,000417,1.4.2";

// Runs a listener on a real socket before a controller whose load is simulated. The tests look at
// both ends: what the client reads, and which bytes reached the load.
class ScpiListener : public jb::test::ControllerTest {
protected:
    void SetUp() override {
        config_.poll_interval_ms = 60000;  // the wire holds the clients' commands alone
        start();
        // The order matters: connecting has traffic of its own, so the record is cleared after it.
        // From then on a test can compare the received bytes exactly, or expect none at all.
        await_connected();
        sim_.clear_received();
    }

    // Listens on 127.0.0.1 at a free port; allow is the allow-list text.
    void listen(const std::string &allow = "", Listener::Options options = {}) {
        std::string error;
        // Port 0 lets the system choose, so tests that run side by side do not collide. It
        // replaces whatever address the caller's options held.
        options.address = *jb::scpi::parse_listen_address("127.0.0.1:0", error);
        if (!allow.empty()) {
            ASSERT_TRUE(options.allow.add(allow, error)) << error;
        }
        listener_ = Listener::start(controller_, std::move(options), error);
        ASSERT_NE(listener_, nullptr) << error;
    }
    // The port the listener was really given, not the 0 it was asked to use.
    uint16_t port() const { return listener_->address().port; }

    // As a member of the derived fixture it is destroyed before the members of the base class,
    // among them the controller it was started with.
    std::unique_ptr<Listener> listener_;
};

TEST_F(ScpiListener, AnswersLinesEndedByLfOrCrLfInAnyPieces) {
    listen();
    TcpClient client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ask("*IDN?"), kIdentity);
    // Two lines in one piece, the first ended by CR LF and the second by LF. Both must be found,
    // and their replies must come in order.
    EXPECT_TRUE(client.send("*OPC?\r\n*ESE 4;*ESE?\n"));
    EXPECT_EQ(client.read_line(), "1");
    EXPECT_EQ(client.read_line(), "4");
    // The opposite case: the line arrives byte by byte and must be put together before it is run.
    for (const char c : std::string("SYST:ERR?\n")) ASSERT_TRUE(client.send(std::string(1, c)));
    EXPECT_EQ(client.read_line(), "0,\"No error\"");
    EXPECT_TRUE(client.send("CURR 1;INP ON\n*OPC?\n"));
    EXPECT_EQ(client.read_line(), "1") << "a line without a query gives no response line";
    // The current of 1 A travels as 1000 mA, which is 0x03E8 in the last two bytes. The exact
    // comparison also shows that INP ON and the queries put nothing on the wire here.
    EXPECT_EQ(sim_.received(), (Bytes{0xC0, 0x03, 0xE8}));
}

TEST_F(ScpiListener, PeerOutsideTheAllowListIsClosedBeforeAnythingIsRead) {
    listen("127.0.0.1");
    TcpClient outsider(port(), "127.0.0.2");
    ASSERT_TRUE(outsider.connected()) << "the kernel accepts; the listener closes";
    // The line is complete and valid, so it would take effect if the listener read it before
    // checking the peer.
    outsider.send("SYST:REM;*RST\n");
    EXPECT_TRUE(outsider.closed_by_server());
    // The listener counts on its own thread, so the test waits for the number instead of reading
    // it once.
    EXPECT_TRUE(jb::test::wait_until([&] { return listener_->refused_peers() == 1; }));
    TcpClient insider(port(), "127.0.0.1");
    EXPECT_EQ(insider.ask("*IDN?"), kIdentity);
    EXPECT_TRUE(sim_.received().empty()) << "nothing the outsider sent reached the load";
}

TEST_F(ScpiListener, NetworksInTheAllowListAdmitTheirPeers) {
    listen("10.0.0.0/8, 127.0.0.2/32");
    TcpClient admitted(port(), "127.0.0.2");
    EXPECT_EQ(admitted.ask("*IDN?"), kIdentity);
    TcpClient refused(port(), "127.0.0.3");
    EXPECT_TRUE(refused.closed_by_server());
}

TEST_F(ScpiListener, ANonLoopbackAddressNeedsAnAllowList) {
    Listener::Options options;
    std::string error;
    options.address = *jb::scpi::parse_listen_address("0.0.0.0:0", error);
    // A refusal is a null listener with the reason in error; nothing is thrown.
    EXPECT_EQ(Listener::start(controller_, options, error), nullptr);
    EXPECT_EQ(error,
              "0.0.0.0:0: a listener on a non-loopback address needs an allow-list of peers (SCPI has no "
              "authentication)");
}

TEST_F(ScpiListener, APortInUseIsRefusedWithTheSystemsText) {
    listen();
    Listener::Options options;
    std::string error;
    // Takes the port in actual use. With port 0 the system would pick another free one and the
    // start would succeed.
    options.address = listener_->address();
    EXPECT_EQ(Listener::start(controller_, options, error), nullptr);
    EXPECT_EQ(error, listener_->address().text() + ": Address already in use");
}

TEST_F(ScpiListener, ClientsBeyondTheLimitAreClosedAtOnce) {
    Listener::Options options;
    options.max_clients = 2;
    listen("", options);
    TcpClient first(port()), second(port());
    // A connect succeeds in the kernel before the listener has accepted it. The replies prove that
    // both clients are taken in, so the third is surely the one over the limit.
    EXPECT_EQ(first.ask("*OPC?"), "1");
    EXPECT_EQ(second.ask("*OPC?"), "1");
    TcpClient third(port());
    EXPECT_TRUE(third.closed_by_server());
}

TEST_F(ScpiListener, AMegabyteLineIsDroppedAsItArrives) {
    listen();
    TcpClient client(port());
    ASSERT_TRUE(client.send(std::string(1 << 20, 'A') + "\n"));
    // The first reply on this connection is the one to SYST:ERR?, so the dropped line produced no
    // response of its own, just an entry in the error queue.
    EXPECT_EQ(client.ask("SYST:ERR?"),
              "-363,\"Input buffer overrun;a line longer than 4096 bytes was dropped\"");
    EXPECT_EQ(client.ask("SYST:ERR?"), "0,\"No error\"") << "one error for the line, however long";
    // The line begins with a valid command and passes 4096 bytes by its blanks alone. Running
    // units as they arrive would switch the input on before the excess was noticed.
    ASSERT_TRUE(client.send("INP ON;" + std::string(8192, ' ') + "\n"));
    EXPECT_EQ(client.ask("*IDN?"), kIdentity);
    EXPECT_TRUE(sim_.received().empty()) << "not even a command at the start of an overlong line";
}

TEST_F(ScpiListener, BinaryGarbageGetsErrorsAndNeverReachesTheLoad) {
    listen();
    TcpClient client(port());
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(17);
    std::string garbage(256 * 1024, '\0');
    for (char &c : garbage) c = static_cast<char>(random());
    // The first newline ends whatever line the garbage left open, so that the two commands after
    // it are read as a line of their own.
    ASSERT_TRUE(client.send(garbage + "\n*CLS;*IDN?\n"));
    std::optional<std::string> line;
    // The garbage may have drawn replies of its own, so lines are skipped until the identity
    // comes. The bound ends the loop if it never does.
    for (int i = 0; i < 10000 && line != kIdentity; ++i) line = client.read_line();
    EXPECT_EQ(line, kIdentity) << "the connection still works";
    TcpClient other(port());
    EXPECT_EQ(other.ask("*IDN?"), kIdentity);
    EXPECT_TRUE(sim_.received().empty());
}

TEST_F(ScpiListener, AClientThatNeverReadsIsClosedAndHoldsUpNobody) {
    Listener::Options options;
    // Short enough for the server to give up on the client within the test.
    options.write_timeout = 500ms;
    listen("", options);
    TcpClient silent(port());
    TcpClient other(port());
    // Connections are accepted in the order they were made, so this reply means that the silent
    // client was taken in as well. The loop below relies on a count of 2.
    ASSERT_EQ(other.ask("*OPC?"), "1");
    // Queries until the server closes the client: its reply stalls while
    // the silent client's receive buffer is full.
    const std::string query = "*IDN?\n";
    std::string queries;
    for (int i = 0; i < 4096; ++i) queries += query;
    // Bounds the loop in case the server never closes the client; the check after it then fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::size_t taken = 0;
    while (std::chrono::steady_clock::now() < deadline && listener_->clients() == 2) {
        // The socket may take just a part of the batch, so the bytes it accepted are added up
        // rather than the batch's size.
        taken += silent.send_some(queries);
        EXPECT_EQ(other.ask("*IDN?"), kIdentity) << "the other client is answered meanwhile";
    }
    EXPECT_EQ(listener_->clients(), 1u) << "the silent client was closed";
    // More replies were due than the buffers between the two hold: the
    // server's send buffer (128 KiB as the kernel counts it) and the
    // client's receive buffer.
    int receive_buffer = 0;
    socklen_t size = sizeof receive_buffer;
    ASSERT_EQ(getsockopt(silent.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &size), 0);
    // Whole queries taken, times the length of one reply with its newline. A full batch is 4096
    // queries of 6 bytes, and with 31 bytes a reply that makes 126976 bytes due.
    const std::size_t replies_due = taken / query.size() * (std::string(kIdentity).size() + 1);
    // Shows that the client was closed because its replies really could not be delivered, not for
    // some other reason while there was still room.
    EXPECT_GT(replies_due, 128u * 1024 + static_cast<std::size_t>(receive_buffer));
    EXPECT_EQ(other.ask("*IDN?"), kIdentity);
    EXPECT_TRUE(sim_.received().empty());
}

TEST_F(ScpiListener, TheLastClientLeavingLeavesTheLoadAsItIs) {
    listen();
    {
        TcpClient client(port());
        // The reply to *OPC? comes after the settings before it, so they are carried out by the
        // time the client goes away at the end of this block.
        EXPECT_EQ(client.ask("CURR 1.5;INP ON;*OPC?"), "1");
    }
    EXPECT_TRUE(jb::test::wait_until([&] { return listener_->clients() == 0; }));
    // 1.5 A is 1500 mA, 0x05DC. Nothing follows it, so the departure itself sent no command.
    EXPECT_EQ(sim_.received(), (Bytes{0xC0, 0x05, 0xDC}));
    EXPECT_EQ(sim_.state().target, 1500u);
}

TEST_F(ScpiListener, StoppingClosesEveryClientAndSendsNothing) {
    listen();
    TcpClient first(port()), second(port());
    EXPECT_EQ(first.ask("*OPC?"), "1");
    EXPECT_EQ(second.ask("*OPC?"), "1");
    // Destroying the listener is how it is stopped; both clients are still connected at this
    // point.
    listener_.reset();
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_TRUE(sim_.received().empty()) << "the controller's stop makes the load safe, not the listener";
}

// Whether a socket of this process listens on port: a connect could reach
// another test's listener that took the freed port meanwhile, so the
// kernel's table of listening sockets is read instead, for ours alone.
bool this_process_listens_on(uint16_t port) {
    // The kernel's table names sockets by inode and covers other processes too. The inodes behind
    // this process's own descriptors are gathered first, to pick out its rows.
    std::set<std::string> inodes;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can vanish between listing and reading. The error code lets such an entry
        // be skipped where an exception would end the test.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // The link of a socket reads like "socket:[12345]". The prefix has 8 characters, and 14 -
        // 9 leaves the 5 digits without the closing bracket.
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The fields are parted by blanks and the inode is the tenth, so the ones between must be
        // read although they are not used.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
        // The port is written in hexadecimal after the colon: 13A1 means 5025. Port and inode must
        // both match, or another process's listener on the same port would count as ours.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) > 0) return true;
    }
    return false;
}

// One thread accepts for all listeners: each still takes its own clients,
// and one stopping, or a new one starting, leaves the others accepting.
TEST_F(ScpiListener, ListenersThatShareTheAcceptThreadComeAndGoApart) {
    listen();
    std::vector<std::unique_ptr<Listener>> others;
    for (int i = 0; i < 3; ++i) {
        std::string error;
        Listener::Options options;
        options.address = *jb::scpi::parse_listen_address("127.0.0.1:0", error);
        others.push_back(Listener::start(controller_, options, error));
        ASSERT_NE(others.back(), nullptr) << error;
    }
    // Noted before the reset below, after which the listener can no longer be asked.
    const uint16_t stopped = others[1]->address().port;
    TcpClient before(stopped);
    EXPECT_EQ(before.ask("*OPC?"), "1");
    others[1].reset();
    EXPECT_TRUE(before.closed_by_server());
    // Proves that the table is read correctly; without it the next check would also pass if the
    // function never found anything.
    EXPECT_TRUE(this_process_listens_on(port())) << "the reading of the table itself";
    EXPECT_FALSE(this_process_listens_on(stopped)) << "a stopped listener's socket is closed";
    for (const uint16_t p : {port(), others[0]->address().port, others[2]->address().port}) {
        TcpClient client(p);
        EXPECT_EQ(client.ask("*IDN?"), kIdentity) << "port " << p;
    }
    // Every listener gone, and the first of a new set accepts again.
    listener_.reset();
    // With listener_ gone as well, no listener is left here. The new one must therefore get its
    // clients accepted after a complete stop.
    others.clear();
    listen();
    TcpClient again(port());
    EXPECT_EQ(again.ask("*IDN?"), kIdentity);
}

}  // namespace
