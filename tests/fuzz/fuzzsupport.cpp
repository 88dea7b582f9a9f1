/*
 * Turns raw fuzzer bytes into an HttpRequestData, and sets up a process-wide environment the
 * targets share. environment() builds that environment once, on first use, and
 * ensureApplication(), scratchDir() and closedPort() all go through it, so any of them may be
 * called first. buildRequest() reads a request line, then header lines up to a blank line, and
 * treats the rest as the body. It parses the query, and parses the body according to Content-Type;
 * query values win over body values of the same name.
 */
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "http/requesttarget.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzsupport {

namespace {

struct Environment {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QCoreApplication> app;
    int closedPort = 0;
};

// Port 0 lets the kernel pick a free loopback port, and getsockname() reads back which one it
// picked. The socket is bound but never listens, so connections to that port are refused.
int bindWithoutListening()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 9;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return 9;
    }
    // Kept open for the life of the process so that nobody else takes the port.
    return ntohs(addr.sin_port);
}

Environment &environment()
{
    // A function-local static is initialised once, even when first reached from several threads.
    static Environment env = [] {
        Environment e;
        // The settings store is opened through the environment, so it must be
        // redirected before the application object exists.
        e.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvo-fuzz-XXXXXX"));
        const QByteArray home = QFile::encodeName(e.dir->path());
        ::setenv("HOME", home.constData(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").constData(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").constData(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").constData(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        QStandardPaths::setTestModeEnabled(true);
        // These are static because QCoreApplication keeps references to argc and argv for as long
        // as it lives.
        static int argc = 1;
        static char name[] = "orvo-fuzz";
        static char *argv[] = {name, nullptr};
        e.app = std::make_unique<QCoreApplication>(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Brask"));
        QCoreApplication::setApplicationName(QStringLiteral("Orvo"));
        e.closedPort = bindWithoutListening();
        return e;
    }();
    return env;
}

// Returns the text from pos up to the next '\n', without a trailing '\r', and moves pos past the
// newline. With no newline left, it takes the rest and sets pos to text.size(). For example, with
// "a\r\nb" and pos 0 it returns "a" and sets pos to 3.
std::string takeLine(const std::string &text, size_t &pos)
{
    const size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Plain parts become parameters (a name given twice keeps its first value);
// parts with a file name become uploads, as the server does.
void parseParts(const std::string &body, HttpRequestData &request, ParameterMap &bodyParameters)
{
    static const std::string separator = "\n--part\n";
    // A body that opens with "--part\n" (the separator without its leading newline) skips it, so
    // start becomes 7.
    size_t start = body.compare(0, separator.size() - 1, separator.substr(1)) == 0 ? separator.size() - 1 : 0;
    while (start < body.size()) {
        size_t end = body.find(separator, start);
        const std::string part = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Each part reads as: a name line, a file-name line, a content-type line (ignored), then
        // the content. For example, "func\n\n\nconnect" gives the plain parameter func=connect.
        size_t pos = 0;
        const QByteArray name = QByteArray::fromStdString(takeLine(part, pos));
        const QByteArray fileName = QByteArray::fromStdString(takeLine(part, pos));
        takeLine(part, pos); // content type
        const QByteArray content = QByteArray::fromStdString(part.substr(pos));
        if (!fileName.isEmpty()) {
            if (!request.uploads.contains(name))
                request.uploads.insert(name, HttpUpload{fileName, content});
        } else if (!bodyParameters.contains(name)) {
            bodyParameters.insert(name, content);
        }
        if (end == std::string::npos)
            break;
        start = end + separator.size();
    }
}

} // namespace

void ensureApplication()
{
    environment();
}

QString scratchDir()
{
    return environment().dir->path();
}

int closedPort()
{
    return environment().closedPort;
}

QByteArray buildRequest(const uint8_t *data, size_t size, HttpRequestData &request)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;

    const std::string first = takeLine(text, pos);
    std::string target = first;
    request.method = "GET";
    // A first line without a space is taken whole as the target, with method GET. With "POST a b",
    // the method is POST and the target is "a b".
    if (const size_t space = first.find(' '); space != std::string::npos) {
        request.method = QByteArray::fromStdString(first.substr(0, space));
        target = first.substr(space + 1);
    }
    const QByteArray rawTarget = QByteArray::fromStdString(target);

    while (pos < text.size()) {
        const std::string line = takeLine(text, pos);
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        // Lines without a colon are dropped. Only leading spaces and tabs are trimmed from a
        // value.
        if (colon == std::string::npos)
            continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t'))
            ++valueStart;
        request.headers.append({QByteArray::fromStdString(line.substr(0, colon)),
                                QByteArray::fromStdString(line.substr(valueStart))});
    }
    const std::string body = text.substr(pos);

    request.path = requesttarget::path(rawTarget);
    requesttarget::addParameters(requesttarget::query(rawTarget), request.parameters);
    QByteArray contentType;
    // Only the first Content-Type header counts.
    for (const auto &[name, value] : request.headers)
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0 && contentType.isEmpty())
            contentType = value;
    ParameterMap bodyParameters;
    if (contentType.startsWith("application/x-www-form-urlencoded"))
        requesttarget::addParameters(QByteArray::fromStdString(body), bodyParameters);
    else if (contentType.startsWith("multipart/form-data"))
        parseParts(body, request, bodyParameters);
    // Body values fill in only names the query left unset.
    for (auto it = bodyParameters.cbegin(); it != bodyParameters.cend(); ++it)
        if (!request.parameters.contains(it.key()))
            request.parameters.insert(it.key(), it.value());
    // The raw target is returned, query included, for callers that check it themselves.
    return rawTarget;
}

} // namespace fuzzsupport
