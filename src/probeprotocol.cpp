/*
 * Frames the requests and replies between the window and the probe helper on a local socket, and
 * answers them in the helper against a MediaLibrary. Each frame is a fixed header copied byte for
 * byte, followed by its text; takeRequest and takeReply cut one whole frame off the front of a
 * buffer that receive keeps appending to. serve loops: it receives, hands each complete request to
 * a Server, which keeps its own numbers for the library's open handles, and sends back one reply
 * per request. Descriptors come beside the bytes as SCM_RIGHTS and go to Open requests in the
 * order they arrived.
 */
#include "probeprotocol.h"

#include "kelvaneerror.h"
#include "posix.h"

#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace probeprotocol {

namespace {

// Sent as its raw bytes, so both ends must share this layout; its fields add up to 16 bytes with
// no padding, and length counts the text that follows.
struct RequestHeader
{
    quint8 op;
    quint8 kind;
    quint16 reserved;
    quint32 handle;
    quint32 stream;
    quint32 length;
};

// Twelve bytes; a reply to a failed request carries handle 0.
struct ReplyHeader
{
    quint8 status;
    quint8 reserved[3];
    quint32 handle;
    quint32 length;
};

template <class Header> QByteArray frame(const Header &header, const QByteArray &text)
{
    QByteArray bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += text;
    return bytes;
}

// The header at the front of buffer and the whole frame's size, once all of it is there.
template <class Header>
std::optional<Header> peek(const QByteArray &buffer, quint32 maxText, qsizetype &frameSize)
{
    // Too few bytes for a header yet: the caller waits for more.
    if (buffer.size() < qsizetype(sizeof(Header)))
        return std::nullopt;
    Header header;
    std::memcpy(&header, buffer.constData(), sizeof header);
    // The length is checked before waiting for the text, so an announced huge text ends the
    // exchange instead of making the buffer grow toward it.
    if (header.length > maxText)
        throw std::runtime_error("probe protocol: text too long");
    // For example, a request header of 16 bytes with length 5 makes a frame of 21 bytes.
    frameSize = qsizetype(sizeof header) + header.length;
    if (buffer.size() < frameSize)
        return std::nullopt;
    return header;
}

// Kind bytes from here up are refused, in lists and in single questions alike.
constexpr int StreamKinds = 7; // the library's general .. other

// Cut at MaxAnswer bytes, never inside a UTF-8 sequence.
QByteArray capped(QByteArray answer)
{
    if (answer.size() <= qsizetype(MaxAnswer))
        return answer;
    // Continuation bytes look like 10xxxxxx; if bytes MaxAnswer-1 to MaxAnswer+1 hold one
    // three-byte sequence, end stops at MaxAnswer-1 and the whole sequence is dropped.
    qsizetype end = MaxAnswer;
    while (end > 0 && (quint8(answer.at(end)) & 0xC0) == 0x80)
        --end;
    answer.truncate(end);
    return answer;
}

} // namespace

QByteArray encode(const Request &request)
{
    const RequestHeader header{quint8(request.op), request.kind,   0,
                               request.handle,     request.stream, quint32(request.text.size())};
    return frame(header, request.text);
}

QByteArray encode(const Reply &reply)
{
    const ReplyHeader header{quint8(reply.status), {}, reply.handle, quint32(reply.text.size())};
    return frame(header, reply.text);
}

std::optional<Request> takeRequest(QByteArray &buffer)
{
    qsizetype size = 0;
    const auto header = peek<RequestHeader>(buffer, MaxRequestText, size);
    if (!header)
        return std::nullopt;
    // Any op value outside Open through GetMany breaks the stream and ends serve.
    if (header->op < quint8(Op::Open) || header->op > quint8(Op::GetMany))
        throw std::runtime_error("probe protocol: unknown request");
    // The descriptor is not in the bytes; serve sets it for Open.
    Request request{Op(header->op), header->kind, header->handle, header->stream,
                    buffer.mid(sizeof(RequestHeader), header->length)};
    // Only this frame is removed; bytes of the next frame stay for the next call.
    buffer.remove(0, size);
    return request;
}

std::optional<Reply> takeReply(QByteArray &buffer)
{
    qsizetype size = 0;
    const auto header = peek<ReplyHeader>(buffer, MaxReplyText, size);
    if (!header)
        return std::nullopt;
    if (header->status > quint8(Status::Error))
        throw std::runtime_error("probe protocol: unknown status");
    Reply reply{Status(header->status), header->handle,
                buffer.mid(sizeof(ReplyHeader), header->length)};
    buffer.remove(0, size);
    return reply;
}

namespace {

template <class T> void put(QByteArray &bytes, T value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Reads a T at at and moves past it; throws when the text ends first.
template <class T> T take(const QByteArray &text, qsizetype &at)
{
    // Written as size minus at so that the check cannot overflow.
    if (text.size() - at < qsizetype(sizeof(T)))
        throw std::runtime_error("probe protocol: list cut short");
    T value;
    std::memcpy(&value, text.constData() + at, sizeof value);
    at += qsizetype(sizeof value);
    return value;
}

QByteArray takeBytes(const QByteArray &text, qsizetype &at, quint32 length)
{
    if (text.size() - at < qsizetype(length))
        throw std::runtime_error("probe protocol: list cut short");
    QByteArray bytes = text.mid(at, length);
    at += length;
    return bytes;
}

} // namespace

// Each query is a kind byte, a four-byte stream number, a two-byte length and the parameter: kind
// 2, stream 0 and "Format" take 1+4+2+6 = 13 bytes.
QByteArray encodeQueries(const QList<MediaLibrary::Query> &queries)
{
    QByteArray text;
    for (const MediaLibrary::Query &query : queries) {
        put(text, quint8(query.kind));
        put(text, query.stream);
        put(text, quint16(query.parameter.size()));
        text += query.parameter;
    }
    return text;
}

QList<MediaLibrary::Query> decodeQueries(const QByteArray &text)
{
    QList<MediaLibrary::Query> queries;
    for (qsizetype at = 0; at < text.size();) {
        // Checked before each query, so a list holds at most MaxQueries.
        if (queries.size() == qsizetype(MaxQueries))
            throw std::runtime_error("probe protocol: too many queries");
        MediaLibrary::Query query;
        const auto kind = take<quint8>(text, at);
        if (kind >= StreamKinds)
            throw std::runtime_error("probe protocol: unknown kind of stream");
        query.kind = MediaLibrary::StreamKind(kind);
        query.stream = take<quint32>(text, at);
        // The inner take runs first, so at already points past the length when takeBytes reads the
        // parameter.
        query.parameter = takeBytes(text, at, take<quint16>(text, at));
        queries.append(query);
    }
    return queries;
}

// Each answer is capped first, then written as a four-byte length and its bytes.
QByteArray encodeAnswers(const QList<QByteArray> &answers)
{
    QByteArray text;
    for (const QByteArray &answer : answers) {
        const QByteArray cut = capped(answer);
        put(text, quint32(cut.size()));
        text += cut;
    }
    return text;
}

// expected is the number of queries sent; any other count of answers is an error.
QList<QByteArray> decodeAnswers(const QByteArray &text, qsizetype expected)
{
    QList<QByteArray> answers;
    for (qsizetype at = 0; at < text.size();) {
        if (answers.size() == expected)
            throw std::runtime_error("probe protocol: more answers than queries");
        const auto length = take<quint32>(text, at);
        // The sender caps every answer, so a longer one means a broken reply.
        if (length > MaxAnswer)
            throw std::runtime_error("probe protocol: answer too long");
        answers.append(takeBytes(text, at, length));
    }
    if (answers.size() != expected)
        throw std::runtime_error("probe protocol: fewer answers than queries");
    return answers;
}

// The only setting a request may change.
bool isAllowedOption(const QByteArray &name)
{
    return name == "ParseSpeed";
}

// Closes whatever the peer left open when it went away.
Server::~Server()
{
    for (MediaLibrary::Handle handle : std::as_const(m_open))
        m_library.close(handle);
}

// Library failures thrown as KelvaneError become Error replies carrying their message; a
// runtime_error from a broken frame is not caught here and ends serve.
Reply Server::handle(const Request &request)
{
    const auto error = [](const char *message) {
        return Reply{Status::Error, 0, QByteArray(message)};
    };
    try {
        switch (request.op) {
        case Op::Open: {
            // Negative when no descriptor came with the request.
            if (request.fd < 0)
                return error("The probe helper reads only files it is given");
            const quint32 id = ++m_next;
            // If the library throws, the number is used up but nothing is stored under it.
            m_open.insert(id, m_library.openDescriptor(request.fd, request.text));
            return Reply{Status::Ok, id, {}};
        }
        case Op::Get: {
            const auto open = m_open.constFind(request.handle);
            if (open == m_open.cend())
                return error("The probe helper was asked about a file it has not opened");
            if (request.kind >= StreamKinds)
                return error("The probe helper was asked about an unknown kind of stream");
            return Reply{Status::Ok, request.handle,
                         capped(m_library.get(*open, MediaLibrary::StreamKind(request.kind),
                                              request.stream, request.text.constData()))};
        }
        case Op::GetMany: {
            const auto open = m_open.constFind(request.handle);
            if (open == m_open.cend())
                return error("The probe helper was asked about a file it has not opened");
            QList<MediaLibrary::Query> queries;
            // A broken list gets an Error reply and serving goes on, unlike a broken frame.
            try {
                queries = decodeQueries(request.text);
            } catch (const std::runtime_error &) {
                return error("The probe helper was sent a broken list of questions");
            }
            QList<QByteArray> answers = m_library.getMany(*open, queries);
            // Pads with empty answers or drops extras, so the other side's decodeAnswers finds
            // exactly one per query.
            answers.resize(queries.size());
            return Reply{Status::Ok, request.handle, encodeAnswers(answers)};
        }
        case Op::Option: {
            // With no '=' left(-1) yields the whole text, so equals is checked beside the name.
            const qsizetype equals = request.text.indexOf('=');
            const QByteArray name = request.text.left(equals);
            if (equals < 0 || !isAllowedOption(name))
                return error("The probe helper was asked for a setting it does not make");
            m_library.option(name, request.text.mid(equals + 1));
            return Reply{Status::Ok, 0, {}};
        }
        case Op::OggSerials: {
            const auto open = m_open.constFind(request.handle);
            if (open == m_open.cend())
                return error("The probe helper was asked about a file it has not opened");
            QByteArrayList numbers;
            // Decimal numbers joined by single blanks, capped like any answer.
            for (const quint32 serial : m_library.oggSerials(*open))
                numbers.append(QByteArray::number(serial));
            return Reply{Status::Ok, request.handle, capped(numbers.join(' '))};
        }
        case Op::Close:
            // Closing a handle that is not open still answers Ok, so a second Close is harmless.
            if (const auto open = m_open.constFind(request.handle); open != m_open.cend()) {
                const MediaLibrary::Handle handle = *open;
                // Erased before the library's close, so a throwing close leaves no stale entry.
                m_open.erase(open);
                m_library.close(handle);
            }
            return Reply{Status::Ok, request.handle, {}};
        }
    } catch (const KelvaneError &e) {
        return Reply{Status::Error, 0, capped(e.message().toUtf8())};
    }
    // Reached only for an op the switch does not name.
    return error("The probe helper was sent an unknown request");
}

// Sends until every byte is out; a file of -1 sends no descriptor, and any other goes with the
// first sendmsg only. A failed or empty send returns false.
bool sendAll(int fd, const QByteArray &bytes, int file)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        iovec part{const_cast<char *>(bytes.constData() + done), size_t(bytes.size() - done)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Room for exactly one descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (file >= 0 && done == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &file, sizeof file);
        }
        // No SIGPIPE for a peer that has died: that is reported, not fatal.
        const ssize_t n =
            posix::retryOnInterrupt([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Reads up to 4096 bytes and up to four descriptors, marked close-on-exec; returns the recvmsg
// count, 0 when the peer has closed.
ssize_t receive(int fd, QByteArray &buffer, QList<int> &files)
{
    char chunk[4096];
    iovec part{chunk, sizeof chunk};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return n;
    for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        // The descriptor count follows from the message length beyond an empty header.
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int file = -1;
            std::memcpy(&file, CMSG_DATA(h) + i * sizeof(int), sizeof file);
            files.append(file);
        }
    }
    // Descriptors are queued before the bytes, so the Open that follows finds its file waiting.
    buffer.append(chunk, n);
    return n;
}

// Returns true when the peer closes the socket, false on a receive, send or frame error;
// descriptors no Open took are closed on the way out.
bool serve(int fd, MediaLibrary &library)
{
    Server server(library);
    QByteArray buffer;
    QList<int> files;
    const auto closeFiles = qScopeGuard([&files] {
        for (int file : std::as_const(files))
            ::close(file);
    });
    for (;;) {
        const ssize_t n = posix::retryOnInterrupt([&] { return receive(fd, buffer, files); });
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        try {
            while (auto request = takeRequest(buffer)) {
                // Without a waiting descriptor fd keeps the Request's own value, which handle
                // refuses when negative.
                if (request->op == Op::Open && !files.isEmpty())
                    request->fd = files.takeFirst();
                if (!sendAll(fd, encode(server.handle(*request))))
                    return false;
            }
        } catch (const std::runtime_error &) {
            return false;
        }
    }
}

} // namespace probeprotocol
