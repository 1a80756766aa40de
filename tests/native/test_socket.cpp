/*
 * Checks the socket helpers openSocket, dropCutCharacter, waitReady, sendAll and shutdownAndClose.
 * The ConnectedPair fixture gives each test a Unix-domain stream pair whose local end is
 * non-blocking. It also holds an atomic running flag that a second thread clears, to show that
 * waitReady and sendAll give up with ECANCELED. Listeners on loopback ports chosen by the kernel
 * then show that shutdownAndClose frees a port and ends a stream even while a dup()ed copy of the
 * descriptor stays open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/descriptor.h"
#include "net/socket.h"

using namespace brenlo;

namespace {

// Each of the four type and mode pairs is checked through fcntl. FD_CLOEXEC is read from F_GETFD,
// and O_NONBLOCK from F_GETFL must be set exactly when the mode is nonBlocking.
TEST(OpenSocket, IsCloseOnExecFromBirthAndNonBlockingUnlessAsked) {
    const int types[] = {SOCK_STREAM, SOCK_DGRAM};
    for (int type : types) {
        for (SocketMode mode : {SocketMode::nonBlocking, SocketMode::blocking}) {
            Descriptor opened = openSocket(type, 0, "test socket create exception", mode);
            ASSERT_TRUE(opened.isOpen());
            EXPECT_NE(fcntl(opened.get(), F_GETFD) & FD_CLOEXEC, 0) << type;
            EXPECT_EQ((fcntl(opened.get(), F_GETFL) & O_NONBLOCK) != 0, mode == SocketMode::nonBlocking) << type;
        }
    }
}

// The kernel refuses a stream socket with the UDP protocol with EPROTONOSUPPORT, so the message is
// the given context, " : " and that error's text.
TEST(OpenSocket, ThrowsItsContextWhenTheSystemRefuses) {
    try {
        openSocket(SOCK_STREAM, IPPROTO_UDP, "server socket create exception");
        FAIL() << "a stream socket with the UDP protocol was opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "server socket create exception : " + std::string(strerror(EPROTONOSUPPORT)));
    }
}

struct CutCase {
    const char* what;
    std::string text;
    std::string kept;
};

// A lead byte announces how many continuation bytes follow it. When fewer arrive before the end,
// the lead and its partial tail are removed, and everything before them stays.
TEST(DropCutCharacter, DropsOnlyAnIncompleteLastCharacter) {
    const CutCase cases[] = {
        {"empty", "", ""},
        {"ASCII", "abc", "abc"},
        {"complete 2-byte", "a\xC3\xA9", "a\xC3\xA9"},
        {"complete 3-byte", "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
        {"complete 4-byte", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
        {"2-byte, lead only", "a\xC3", "a"},
        {"3-byte, 1 of 3", "a\xE2", "a"},
        {"3-byte, 2 of 3", "a\xE2\x82", "a"},
        {"4-byte, 1 of 4", "a\xF0", "a"},
        {"4-byte, 2 of 4", "a\xF0\x9F", "a"},
        {"4-byte, 3 of 4", "a\xF0\x9F\x98", "a"},
        {"nothing before the cut character", "\xE2\x82", ""},
        {"complete ones before it stay", "\xC3\xA9\xC3\xA9\xC3", "\xC3\xA9\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        dropCutCharacter(text);
        EXPECT_EQ(text, c.kept) << c.what;
    }
}

// Only a trailing sequence that could still become valid is removed. Bytes that can never start or
// continue such a sequence are left in place.
TEST(DropCutCharacter, LeavesTextThatIsNotUtf8) {
    // Whoever decodes it must still see the fault.
    const std::string texts[] = {
        "a\xFF",             // never a lead byte
        "a\xC0",             // overlong lead
        "a\xF5\x80",         // beyond U+10FFFF
        "a\x80",             // continuation byte without a lead
        "\x80\x80\x80\x80",  // four continuation bytes
        "a\xE0\x80",         // overlong 3-byte form
        "a\xED\xA0",         // surrogate
        "a\xF0\x80",         // overlong 4-byte form
        "a\xF4\x90",         // beyond U+10FFFF
        "a\xC3\xA9\xA9",     // one continuation byte too many
    };
    for (const auto& original : texts) {
        std::string text = original;
        dropCutCharacter(text);
        EXPECT_EQ(text, original);
    }
}

// A connected pair of stream sockets; nothing is ever written to `quiet`'s peer
// unless a test says so.
class ConnectedPair : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(60);  // a hang ends the test program
        int ends[2];
        // SOCK_CLOEXEC keeps both ends out of any program this process might exec.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        local = Descriptor(ends[0]);
        remote = Descriptor(ends[1]);
        // Only the local end is made non-blocking; the remote end stays blocking for the tests'
        // writes.
        ASSERT_EQ(fcntl(local.get(), F_SETFL, O_NONBLOCK), 0);
    }
    // Cancelling the alarm keeps it from firing during a later test.
    void TearDown() override { alarm(0); }

    // Clears `running` from another thread once `after` has passed.
    std::thread clearLater(std::chrono::milliseconds after) {
        // The thread captures this, so each test joins it before the fixture is destroyed.
        return std::thread([this, after] {
            std::this_thread::sleep_for(after);
            running = false;
        });
    }

    Descriptor local;
    Descriptor remote;
    // The flag is shared between the test and the clearing thread, hence atomic.
    std::atomic<bool> running{true};
};

TEST_F(ConnectedPair, WaitGivesUpOnceRunningIsCleared) {
    auto clearer = clearLater(std::chrono::milliseconds(200));
    // The 60-second limit is far beyond the 200 ms after which running is cleared, so a result of
    // -1 with ECANCELED shows the wait stopped early.
    int result = waitReady(local.get(), POLLIN, 60000, &running);
    // errno is saved at once, before join can overwrite it.
    int err = errno;
    clearer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ECANCELED);
}

TEST_F(ConnectedPair, WaitWithRunningSetKeepsItsLimitAndSeesData) {
    // Nothing has been written, so the 300 ms limit runs out and the call returns 0; after one
    // byte it returns 1.
    EXPECT_EQ(waitReady(local.get(), POLLIN, 300, &running), 0);
    ASSERT_EQ(write(remote.get(), "x", 1), 1);
    EXPECT_EQ(waitReady(local.get(), POLLIN, 300, &running), 1);
    running = false;
    // The byte is still unread, yet the cleared flag makes the wait return -1.
    EXPECT_EQ(waitReady(local.get(), POLLIN, 300, &running), -1);
}

TEST_F(ConnectedPair, SendToAStalledPeerIsAbandonedOnceRunningIsCleared) {
    // Far more than the socket buffers hold, and the peer never reads.
    std::string reply(64 * 1024 * 1024, 'r');
    auto clearer = clearLater(std::chrono::milliseconds(200));
    std::string message;
    try {
        // The peer never reads, so sendAll blocks once the buffers fill. Clearing running makes it
        // throw "send exception : " with ECANCELED's text; an empty message means it did not
        // throw.
        sendAll(local.get(), reply, 60000, "send exception", &running);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    clearer.join();
    EXPECT_EQ(message, "send exception : " + std::string(strerror(ECANCELED)));
}

}  // namespace

namespace {

// A listening socket on a free loopback port, with SO_REUSEADDR as the
// server's; `port` receives the port.
Descriptor listenOnLoopback(int& port, int chosen = 0) {
    Descriptor socket = openSocket(SOCK_STREAM, 0, "test socket create exception");
    int reuse = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With chosen left at 0 the kernel picks a free port, which getsockname then reads back.
    address.sin_port = htons(static_cast<uint16_t>(chosen));
    // On failure an empty Descriptor is returned, and errno still holds the cause for the caller's
    // message.
    if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) return Descriptor();
    if (listen(socket.get(), 4) < 0) return Descriptor();
    socklen_t size = sizeof(address);
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return socket;
}

// A copy made with dup() shares the socket as a forked child's copy does.
TEST(ShutdownAndClose, FreesTheListeningPortWhateverCopiesExist) {
    int port = 0;
    Descriptor listening = listenOnLoopback(port);
    ASSERT_TRUE(listening.isOpen());
    // dup gives a second descriptor for the same socket, so closing only the first would leave the
    // socket listening.
    Descriptor copy(dup(listening.get()));
    EXPECT_EQ(shutdownAndClose(listening), 0);
    EXPECT_FALSE(listening.isOpen());
    int again_port = 0;
    // Binding the same port again succeeds only if the socket itself stopped listening.
    Descriptor again = listenOnLoopback(again_port, port);
    EXPECT_TRUE(again.isOpen()) << "the port stayed taken by the copy: " << strerror(errno);
}

TEST(ShutdownAndClose, ThePeerSeesTheEndWhateverCopiesExist) {
    int port = 0;
    Descriptor listening = listenOnLoopback(port);
    ASSERT_TRUE(listening.isOpen());
    Descriptor peer = openSocket(SOCK_STREAM, 0, "test socket create exception", SocketMode::blocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Called without a running flag, waitReady returns 1 once the pending connection can be
    // accepted.
    ASSERT_EQ(waitReady(listening.get(), POLLIN, 10000), 1);
    Descriptor served(accept(listening.get(), nullptr, nullptr));
    ASSERT_TRUE(served.isOpen());
    Descriptor copy(dup(served.get()));

    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ASSERT_EQ(send(served.get(), "reply", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(shutdownAndClose(served), 0);
    std::string received;
    char buffer[16];
    // Reads until recv returns 0 for end of stream. That end arrives only because shutdown acts on
    // the socket that the copy also shares.
    for (;;) {
        ASSERT_EQ(waitReady(peer.get(), POLLIN, 10000), 1) << "no end of stream while a copy is open";
        ssize_t count = recv(peer.get(), buffer, sizeof(buffer), 0);
        ASSERT_GE(count, 0);
        if (count == 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received, "reply");
    EXPECT_EQ(shutdownAndClose(served), 0);  // closed already: nothing to do
}

}  // namespace
