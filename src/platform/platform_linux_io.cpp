// Linux: descriptors, sockets, serial lines and signals.
#include "platform/platform.h"

#include <QByteArray>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// termios2 lives in the kernel's headers, which clash with <termios.h>: this
// file includes only the kernel's view of the terminal.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform {

// Opens relative read-only below dirFd. RESOLVE_BENEATH rejects absolute paths and any resolution
// that leaves dirFd; RESOLVE_NO_MAGICLINKS rejects procfs-style magic links. openat2 returns
// EAGAIN when a concurrent rename may have affected resolution, so the call is retried. The result
// is the descriptor, or -1 with errno set.
int openBeneath(int dirFd, const char *relative)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirFd, relative, &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);
    return fd;
}

int listenTcp(const QString &host, int port, int backlog)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With an empty host, AI_PASSIVE yields wildcard addresses; AI_NUMERICSERV fits because the
    // service is always a port number.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    if (::getaddrinfo(name.isEmpty() ? nullptr : name.constData(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // The first address that both binds and listens wins; each failure closes its socket and moves
    // to the next. If every address fails, the result is -1.
    for (addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Returns the port the socket is bound to, e.g. the one the kernel chose after listening on port
// 0; returns 0 if getsockname fails.
int localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

int connectTcp(const QString &address, quint16 port, int waitMs)
{
    in_addr ip{};
    // Only numeric IPv4 addresses are accepted; a host name fails with EINVAL.
    if (inet_aton(address.toLatin1().constData(), &ip) == 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = ip;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
    // A non-blocking connect lets waitMs bound the wait, and a negative waitMs is treated as 0.
    if (!connected && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&pfd, 1, std::max(0, waitMs));
        } while (rc == -1 && errno == EINTR);
        // A timeout (rc 0) or a poll failure becomes ETIMEDOUT; once the socket is writable,
        // SO_ERROR holds the connect result.
        int soError = rc == 1 ? 0 : ETIMEDOUT;
        socklen_t len = sizeof soError;
        if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
            soError = errno;
        connected = soError == 0;
        errno = soError;
    }
    if (!connected) {
        // errno is saved across close so the caller sees the connect error.
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Never blocks. Returns true for an invalid descriptor, or when the peer has shut down its writing
// side, hung up or errored; returns false when poll reports nothing.
bool peerClosed(int fd)
{
    if (fd < 0)
        return true;
    pollfd pfd{fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) != 1)
        return false;
    return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool setLineSpeed(int fd, int baud)
{
    if (fd < 0 || baud <= 0)
        return false;
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    // BOTHER with c_ospeed and c_ispeed requests an arbitrary rate; the IBSHIFT lines do the same
    // for the input-speed field.
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        return false;
    // A driver may ignore the rate without failing the call, or round it to
    // what its clock divides to (within the 2 % a UART tolerates).
    struct termios2 check;
    if (ioctl(fd, TCGETS2, &check) != 0)
        return false;
    const long got = static_cast<long>(check.c_ospeed);
    const long diff = got > baud ? got - baud : baud - got;
    // Accepts a read-back rate within 2 %: for 115200, a difference of up to 2304 passes, since
    // 2304 * 50 = 115200.
    return diff * 50 <= baud;
}

// Raises the soft open-file limit to the hard one and returns the limit then in force: 1024 if it
// cannot be read, and 1 << 20 (1048576) when unlimited.
long raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

namespace {

// Self-pipe: the handler writes a byte to [1], and the caller polls [0] to learn that a signal
// came.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int catchTerminationSignals()
{
    // SIGPIPE is ignored on every call, so writes to a closed socket fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Later calls return the same read end without installing the handlers again.
    if (signalPipe[0] >= 0)
        return signalPipe[0];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return -1;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupted instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return signalPipe[0];
}

} // namespace platform
