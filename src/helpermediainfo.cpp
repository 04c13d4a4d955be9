#include "helpermediainfo.h"

#include "kelvaneerror.h"
#include "posix.h"
#include "probe.h"
#include "probeprotocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

#include <poll.h>
#include <sched.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-redundant-declaration)

using probeprotocol::Op;
using probeprotocol::Reply;
using probeprotocol::Request;
using probeprotocol::Status;

namespace {

// The helper reads its requests from this descriptor.
constexpr int HelperFd = 3;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What the helper inherits of the environment: the locale, how libraries are found, and the
// sanitizers' settings. Not the display, the session bus, agents' sockets or proxies.
QList<QByteArray> helperEnvironment()
{
    QList<QByteArray> kept;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray variable(*entry);
        const QByteArray name = variable.left(variable.indexOf('='));
        if (name == "LANG" || name == "LANGUAGE" || name.startsWith("LC_") ||
            name == "LD_LIBRARY_PATH" || name.endsWith("SAN_OPTIONS"))
            kept.append(variable);
    }
    return kept;
}

// Writes text to a /proc file; only async-signal-safe calls, for the child before exec. No
// QByteArray here: made from a literal it would allocate, and an allocator lock held by another
// thread at the fork is held for ever in the child.
bool writeProcFile(const char *path, std::string_view text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// The child before exec: an empty network namespace, in a user namespace of its own where
// unprivileged ones exist (mapping the user to itself), directly where the process may, and
// none where neither is allowed: the system-call filter alone then keeps the helper offline.
void leaveNetwork(const QByteArray &uidMap, const QByteArray &gidMap)
{
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", {uidMap.constData(), size_t(uidMap.size())});
        writeProcFile("/proc/self/gid_map", {gidMap.constData(), size_t(gidMap.size())});
        return;
    }
    ::unshare(CLONE_NEWNET);
}

// Formats that are nothing but references to other files: playlists, manifests, asset maps
// and clip descriptions, as the library names them.
bool isReferenceFormat(const QByteArray &format)
{
    static const QList<QByteArray> formats = {
        "HLS",    "DASH MPD", "ISM",     "HDS F4M", "DCP AM",     "DCP CPL",      "DCP PKL",
        "IMF AM", "IMF CPL",  "IMF PKL", "P2 Clip", "XDCAM Clip", "SequenceInfo", "CMP4"};
    return formats.contains(format);
}

// The child that opens the source, before it exits: only async-signal-safe calls. Sends the
// Open request with the file attached to the helper on socket when the file is a regular one
// that could be opened, and then one byte on status: '1' when it did, '0' when there was no
// such file, '2' when the helper would not take it.
[[noreturn]] void openAndSend(const char *name, const QByteArray &request, int socket, int status)
{
    // As the helper: a terminal's Ctrl+C is for the program alone.
    ::setpgid(0, 0);
    // Left waiting on a mount, it must hold none of the window's pipes and sockets open.
    const auto low = unsigned(std::min(socket, status));
    const auto high = unsigned(std::max(socket, status));
    if (low > 0)
        ::close_range(0, low - 1, 0);
    if (high > low + 1)
        ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    // Non-blocking, so that a FIFO cannot hold the open; no controlling terminal from a tty.
    const int file = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st = {};
    const bool opened = file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode);
    bool sent = opened;
    qsizetype done = 0;
    while (sent && done < request.size()) {
        iovec part{const_cast<char *>(request.constData() + done), size_t(request.size() - done)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (done == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &file, sizeof file);
        }
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        sent = n > 0;
        done += n > 0 ? n : 0;
    }
    const char answer = !opened ? '0' : sent ? '1' : '2';
    ::write(status, &answer, 1);
    ::_exit(0);
}

// The values the program asks of a file's general part and of each audio stream (the probe,
// the track list, the output checks), fetched together at the first question about one.
const QList<QByteArray> &usualParameters(MediaLibrary::StreamKind kind)
{
    static const QList<QByteArray> general = {"Format", "AudioCount", "PlayTime", "FileSize",
                                              "Audio_Format_List"};
    static const QList<QByteArray> audio = {
        "Source",       "StreamCount",   "Format",     "Format_Profile",  "Format_Version",
        "Codec_String", "SamplingRate",  "Channels",   "ChannelLayout",   "BitRate",
        "Duration",     "SamplingCount", "FrameCount", "SamplesPerFrame", "StreamOrder",
        "ID",           "Video_Delay",   "Language",   "Title",           "Default"};
    return kind == MediaLibrary::Audio ? audio : general;
}

QList<MediaLibrary::Query> usualQueries(MediaLibrary::StreamKind kind, quint32 stream)
{
    QList<MediaLibrary::Query> queries;
    for (const QByteArray &parameter : usualParameters(kind))
        queries.append({kind, stream, parameter});
    return queries;
}

QByteArray keyOf(const MediaLibrary::Query &query)
{
    return QByteArray::number(int(query.kind)) + ':' + QByteArray::number(query.stream) + ':' +
           query.parameter;
}

} // namespace

HelperMediaInfo::HelperMediaInfo(QString program)
    : m_program(std::move(program)), m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{}

HelperMediaInfo::~HelperMediaInfo()
{
    stop();
    // Killed helpers still in a read are adopted and reaped by the system once this process
    // ends; they can do nothing meanwhile.
    if (m_cancel >= 0)
        ::close(m_cancel);
}

void HelperMediaInfo::cancel()
{
    const eventfd_t one = 1;
    ::eventfd_write(m_cancel, one);
}

void HelperMediaInfo::clearCancel()
{
    eventfd_t count = 0;
    ::eventfd_read(m_cancel, &count);
}

QString HelperMediaInfo::defaultProgram()
{
    const QString dir = QCoreApplication::applicationDirPath();
    QString beside = dir + QStringLiteral("/kelvane-probe");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QFileInfo(dir + QStringLiteral("/" KELVANE_HELPER_FROM_BINDIR "/kelvane-probe"))
        .absoluteFilePath();
}

void HelperMediaInfo::start()
{
    reapKilled();
    m_startedProgram = m_program.isEmpty() ? defaultProgram() : m_program;
    const QByteArray path = QFile::encodeName(m_startedProgram);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw KelvaneError(
            QStringLiteral("The probe helper could not be started: %1").arg(systemError(errno)));
    const QByteArray cpu = QByteArray::number(
        m_cpuLimitSeconds > 0 ? m_cpuLimitSeconds : int(probeprotocol::CpuSecondsPerFile));
    // Everything the child uses is made before the fork: it may not allocate.
    const QList<QByteArray> environment = helperEnvironment();
    QList<char *> envp;
    for (const QByteArray &variable : environment)
        envp.append(const_cast<char *>(variable.constData()));
    envp.append(nullptr);
    const QByteArray uidMap =
        QByteArray::number(::getuid()) + ' ' + QByteArray::number(::getuid()) + " 1";
    const QByteArray gidMap =
        QByteArray::number(::getgid()) + ' ' + QByteArray::number(::getgid()) + " 1";
    // Above the descriptors the child sets up, so that no dup2 below overwrites it.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int nullFd = devNull >= 0 ? ::fcntl(devNull, F_DUPFD_CLOEXEC, HelperFd + 1) : -1;
    if (devNull >= 0)
        ::close(devNull);
    if (nullFd < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw KelvaneError(
            QStringLiteral("The probe helper could not be started: %1").arg(systemError(error)));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the window's other threads are gone.
        // The helper dies with the window; if the window died before the signal was armed,
        // the parent is already someone else.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(probeprotocol::ExitNotStarted);
        // Out of the terminal's process group: Ctrl+C is the program's to act on, which stops
        // the helper itself instead of finding it killed mid-answer.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            ::_exit(probeprotocol::ExitNotStarted);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The socket out of the way of 0-2 first; dup2 onto itself would keep close-on-exec.
        const int socket = fds[1] > HelperFd ? fds[1] : ::fcntl(fds[1], F_DUPFD, HelperFd + 1);
        if (socket < 0 || ::dup2(nullFd, 0) != 0 || ::dup2(nullFd, 1) != 1 ||
            ::dup2(nullFd, 2) != 2 || ::dup2(socket, HelperFd) != HelperFd)
            ::_exit(probeprotocol::ExitNotStarted);
        leaveNetwork(uidMap, gidMap);
        char *const argv[] = {const_cast<char *>(path.constData()),
                              const_cast<char *>(cpu.constData()), nullptr};
        ::execve(path.constData(), argv, envp.data());
        ::_exit(probeprotocol::ExitNotStarted);
    }
    const int error = errno;
    ::close(fds[1]);
    ::close(nullFd);
    if (pid < 0) {
        ::close(fds[0]);
        throw KelvaneError(
            QStringLiteral("The probe helper could not be started: %1").arg(systemError(error)));
    }
    m_socket = fds[0];
    m_pid = pid;
    m_buffer.clear();
}

void HelperMediaInfo::stop()
{
    // A new helper numbers its files anew.
    m_answers.clear();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    if (m_pid > 0) {
        // Idle or hung, it holds nothing worth keeping.
        ::kill(pid_t(m_pid.load()), SIGKILL);
        m_killed.append(m_pid);
    }
    m_pid = 0;
    // A killed process is gone within moments, unless it is in a read from a mount that does
    // not answer: that one ends only once the mount answers, and is reaped later.
    QDeadlineTimer deadline(200);
    do {
        reapKilled();
    } while (!m_killed.isEmpty() && !deadline.hasExpired() && ::poll(nullptr, 0, 2) == 0);
}

void HelperMediaInfo::reapKilled()
{
    m_killed.removeIf([](qint64 pid) {
        return posix::retryOnInterrupt([pid] { return ::waitpid(pid_t(pid), nullptr, WNOHANG); }) !=
               0;
    });
}

bool HelperMediaInfo::reapIfEnded()
{
    if (m_pid <= 0)
        return true;
    if (::waitpid(pid_t(m_pid.load()), nullptr, WNOHANG) != pid_t(m_pid.load()))
        return false;
    m_pid = 0;
    stop();
    return true;
}

void HelperMediaInfo::warmUp()
{
    if (reapIfEnded())
        start();
}

// In a child process, which hands the file to the helper itself: a thread that waits on a
// mount that stopped answering cannot be ended and would keep the whole program from ending
// with it, and even closing the file can wait on the mount. The child is left behind instead.
bool HelperMediaInfo::sendSource(const QByteArray &name, const Request &request)
{
    const QByteArray frame = probeprotocol::encode(request);
    ++m_requests;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        throw KelvaneError(QStringLiteral("'%1' could not be opened: %2")
                               .arg(QFile::decodeName(name), systemError(errno)));
    const pid_t pid = ::fork();
    if (pid == 0)
        openAndSend(name.constData(), frame, m_socket, status[1]);
    const int error = errno;
    ::close(status[1]);
    const auto closeStatus = qScopeGuard([&status] { ::close(status[0]); });
    if (pid < 0)
        throw KelvaneError(QStringLiteral("'%1' could not be opened: %2")
                               .arg(QFile::decodeName(name), systemError(error)));
    // Reaped with the killed helpers, at once if it has ended, or whenever the mount answers.
    m_killed.append(pid);
    QDeadlineTimer deadline(qint64(m_timeLimitSeconds) * 1000);
    for (;;) {
        pollfd ready[] = {{status[0], POLLIN, 0}, {m_cancel, POLLIN, 0}};
        const int polled = ::poll(ready, 2, int(deadline.remainingTime()));
        if (polled < 0 && errno == EINTR)
            continue;
        // The helper may hold half a request: failing stops it.
        if (ready[1].revents & POLLIN) {
            ::kill(pid, SIGKILL);
            clearCancel();
            fail(Ending::Cancelled);
        }
        if (polled == 0) {
            ::kill(pid, SIGKILL);
            fail(Ending::TimedOut);
        }
        char answer = 0;
        const ssize_t n = posix::retryOnInterrupt([&] { return ::read(status[0], &answer, 1); });
        reapKilled();
        if (n == 1 && answer == '1')
            return true;
        if (n == 1 && answer == '0')
            return false;
        if (n == 1 && answer == '2')
            ended();
        fail(Ending::Crashed);
    }
}

// The helper running, with the settings for the next file made.
void HelperMediaInfo::prepareOpen(const QByteArray &name)
{
    m_name = name;
    const QList<QByteArray> options = std::exchange(m_options, {});
    reapKilled();
    // A helper killed from outside since the last probe is replaced without a word.
    if (reapIfEnded())
        start();
    for (const QByteArray &option : options)
        exchange(Request{Op::Option, 0, 0, 0, option});
}

namespace {
// The Open request for name: its extension, the library's first guess at the format.
Request openRequest(const QByteArray &name)
{
    const QByteArray base = name.mid(name.lastIndexOf('/') + 1);
    const qsizetype dot = base.lastIndexOf('.');
    return Request{Op::Open, 0, 0, 0, dot > 0 ? base.mid(dot + 1) : QByteArray()};
}
} // namespace

MediaLibrary::Handle HelperMediaInfo::open(const QByteArray &name)
{
    prepareOpen(name);
    if (!sendSource(name, openRequest(name)))
        return nullptr;
    return opened();
}

MediaLibrary::Handle HelperMediaInfo::openOpened(int fd, const QByteArray &name)
{
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    prepareOpen(name);
    // As from the child: a file that is not a regular one is not handed over.
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    ++m_requests;
    if (!probeprotocol::sendAll(m_socket, probeprotocol::encode(openRequest(name)), fd))
        ended();
    return opened();
}

// The reply to an Open sent, and what a probe or a check asks of the file.
MediaLibrary::Handle HelperMediaInfo::opened()
{
    const Reply reply = awaitReply();
    // The helper's number for the file, carried as the handle and never dereferenced.
    const auto handle =
        reinterpret_cast<Handle>(quintptr(reply.handle)); // NOLINT(performance-no-int-to-ptr)
    m_answers.remove(handle);
    try {
        // What a probe or a check of a file with one audio stream asks, in one exchange.
        fetch(handle, usualQueries(General, 0) + usualQueries(Audio, 0));
    } catch (...) {
        close(handle);
        throw;
    }
    refuseReferences(handle);
    return handle;
}

void HelperMediaInfo::option(const QByteArray &name, const QByteArray &value)
{
    m_options.append(name + '=' + value);
}

QList<quint32> HelperMediaInfo::oggSerials(Handle handle)
{
    if (!handle)
        return {};
    if (m_pid <= 0)
        fail(Ending::Crashed);
    const Reply reply = exchange(Request{Op::OggSerials, 0, quint32(quintptr(handle)), 0, {}});
    if (reply.text.size() > qsizetype(probeprotocol::MaxAnswer))
        fail(Ending::Crashed);
    return probe::serialsFromText(reply.text);
}

// The helper cannot follow a reference, so the target's streams it would describe are missing
// or only named: either way the summary would not be the chosen file's.
void HelperMediaInfo::refuseReferences(Handle handle)
{
    QString refusal;
    try {
        const QList<QByteArray> answers =
            getMany(handle, {{General, 0, "Format"}, {Audio, 0, "Source"}});
        const QByteArray &format = answers.at(0);
        if (isReferenceFormat(format))
            refusal = QStringLiteral("'%1' is a playlist or reference file (%2): it names other "
                                     "files instead of holding audio. Choose the media file "
                                     "itself.")
                          .arg(QFile::decodeName(m_name), QString::fromUtf8(format));
        else if (!answers.at(1).isEmpty())
            refusal = QStringLiteral("The audio of '%1' is in another file that it refers to. "
                                     "Choose the media file itself.")
                          .arg(QFile::decodeName(m_name));
    } catch (...) {
        close(handle);
        throw;
    }
    if (!refusal.isEmpty()) {
        close(handle);
        throw KelvaneError(refusal);
    }
}

QByteArray HelperMediaInfo::get(Handle handle, StreamKind kind, const char *parameter)
{
    return get(handle, kind, 0, parameter);
}

QByteArray HelperMediaInfo::get(Handle handle, StreamKind kind, quint32 stream,
                                const char *parameter)
{
    // A file that could not be given to the helper: no stream, no value.
    if (!handle)
        return {};
    const Query query{kind, stream, QByteArray(parameter)};
    const QByteArray key = keyOf(query);
    if (!m_answers.value(handle).contains(key)) {
        QList<Query> queries = usualQueries(kind, stream);
        if (!usualParameters(kind).contains(query.parameter))
            queries.append(query);
        fetch(handle, queries);
    } else {
        throwIfCancelled();
    }
    return m_answers.value(handle).value(key);
}

QList<QByteArray> HelperMediaInfo::getMany(Handle handle, const QList<Query> &queries)
{
    if (!handle)
        return QList<QByteArray>(queries.size());
    QList<Query> missing;
    for (const Query &query : queries)
        if (!m_answers.value(handle).contains(keyOf(query)))
            missing.append(query);
    if (missing.isEmpty())
        throwIfCancelled();
    else
        fetch(handle, missing);
    const QHash<QByteArray, QByteArray> known = m_answers.value(handle);
    QList<QByteArray> answers;
    answers.reserve(queries.size());
    for (const Query &query : queries)
        answers.append(known.value(keyOf(query)));
    return answers;
}

// A GetMany exchange per probeprotocol::MaxQueries queries; the answers are kept.
void HelperMediaInfo::fetch(Handle handle, const QList<Query> &queries)
{
    for (qsizetype from = 0; from < queries.size(); from += probeprotocol::MaxQueries) {
        const QList<Query> part = queries.mid(from, probeprotocol::MaxQueries);
        if (m_pid <= 0)
            fail(Ending::Crashed);
        const Reply reply = exchange(Request{Op::GetMany, 0, quint32(quintptr(handle)), 0,
                                             probeprotocol::encodeQueries(part)});
        QList<QByteArray> answers;
        try {
            answers = probeprotocol::decodeAnswers(reply.text, part.size());
        } catch (const std::runtime_error &) {
            fail(Ending::Crashed);
        }
        QHash<QByteArray, QByteArray> &known = m_answers[handle];
        for (qsizetype i = 0; i < part.size(); ++i)
            known.insert(keyOf(part.at(i)), answers.at(i));
    }
}

// A question answered from what was fetched ends as one the helper answers would: a cancel
// that came before it ends it.
void HelperMediaInfo::throwIfCancelled()
{
    pollfd cancelled{m_cancel, POLLIN, 0};
    if (::poll(&cancelled, 1, 0) == 1) {
        clearCancel();
        throw ProbeCancelled();
    }
}

void HelperMediaInfo::close(Handle handle)
{
    m_answers.remove(handle);
    if (!handle || m_pid <= 0)
        return;
    try {
        exchange(Request{Op::Close, 0, quint32(quintptr(handle)), 0, {}});
    } catch (...) {
        // The answers are in; the next probe starts a fresh helper.
    }
}

Reply HelperMediaInfo::exchange(const Request &request)
{
    ++m_requests;
    if (!probeprotocol::sendAll(m_socket, probeprotocol::encode(request)))
        ended();
    return awaitReply();
}

Reply HelperMediaInfo::awaitReply()
{
    QDeadlineTimer deadline(qint64(m_timeLimitSeconds) * 1000);
    for (;;) {
        std::optional<Reply> reply;
        try {
            reply = probeprotocol::takeReply(m_buffer);
        } catch (const std::runtime_error &) {
            fail(Ending::Crashed);
        }
        if (reply) {
            if (reply->status == Status::Error)
                throw KelvaneError(QString::fromUtf8(reply->text));
            return *reply;
        }
        pollfd ready[] = {{m_socket, POLLIN, 0}, {m_cancel, POLLIN, 0}};
        const int polled = ::poll(ready, 2, int(deadline.remainingTime()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            fail(Ending::TimedOut);
        if (ready[1].revents & POLLIN) {
            clearCancel();
            fail(Ending::Cancelled);
        }
        char chunk[4096];
        const ssize_t n =
            posix::retryOnInterrupt([&] { return ::recv(m_socket, chunk, sizeof chunk, 0); });
        if (n <= 0)
            ended();
        m_buffer.append(chunk, n);
    }
}

// The helper closed its end: it is on its way out, and how it went tells what happened.
void HelperMediaInfo::ended()
{
    ::close(m_socket);
    m_socket = -1;
    int status = 0;
    pid_t reaped = 0;
    QDeadlineTimer deadline(1000);
    const auto pid = pid_t(m_pid.load());
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        ::poll(nullptr, 0, 1);
    if (reaped != pid)
        fail(Ending::Crashed);
    m_pid = 0;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        fail(Ending::CpuLimit);
    if (WIFEXITED(status) && WEXITSTATUS(status) == probeprotocol::ExitOutOfMemory)
        fail(Ending::OutOfMemory);
    if (WIFEXITED(status) && WEXITSTATUS(status) == probeprotocol::ExitNotStarted)
        fail(Ending::NotStarted);
    fail(Ending::Crashed);
}

void HelperMediaInfo::fail(Ending ending)
{
    stop();
    const QString name = QFile::decodeName(m_name);
    switch (ending) {
    case Ending::Cancelled:
        throw ProbeCancelled();
    case Ending::CpuLimit:
        throw KelvaneError(QStringLiteral("The MediaInfo library did not finish reading '%1' "
                                          "within %2 s of processor time")
                               .arg(name)
                               .arg(m_cpuLimitSeconds > 0 ? m_cpuLimitSeconds
                                                          : int(probeprotocol::CpuSecondsPerFile)));
    case Ending::TimedOut:
        throw KelvaneError(
            QStringLiteral("The MediaInfo library did not finish reading '%1' within %2 s")
                .arg(name)
                .arg(m_timeLimitSeconds));
    case Ending::OutOfMemory:
        throw KelvaneError(
            QStringLiteral("The MediaInfo library ran out of memory while reading '%1'").arg(name));
    case Ending::NotStarted:
        throw KelvaneError(
            QStringLiteral("The probe helper '%1' could not be started").arg(m_startedProgram));
    case Ending::Crashed:
        break;
    }
    throw KelvaneError(
        QStringLiteral("The MediaInfo library crashed while reading '%1'").arg(name));
}
