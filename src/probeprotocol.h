#pragma once

#include "mediainfo.h"

#include <QByteArray>
#include <QHash>

#include <optional>

// The request/answer protocol between the window and the probe helper, and the helper's side
// of it. Both ends are the same build on the same machine, so fields go in host byte order.
namespace probeprotocol {

enum class Op : quint8
{
    Open = 1,
    Get = 2,
    Close = 3,
    // A library setting for the next Open: the text is "name=value".
    Option = 4,
    // The Ogg serial numbers of an open file, as decimal numbers between blanks.
    OggSerials = 5,
    // Several values of an open file at once: the text is the queries (encodeQueries), the
    // answer's the answers in their order (encodeAnswers).
    GetMany = 6
};

enum class Status : quint8
{
    Ok = 0,
    // The text is a message for the user (the library could not be loaded, say).
    Error = 1
};

struct Request
{
    Op op = Op::Open;
    quint8 kind = 0;
    quint32 handle = 0;
    quint32 stream = 0;
    // Open: the file name's extension, never a name: the library is never asked to open one;
    // Get: the parameter; Option: "name=value"; GetMany: the queries.
    QByteArray text;
    // Open: the file itself, passed beside the frame (SCM_RIGHTS) and never part of it; an
    // Open without one is refused.
    int fd = -1;
};

struct Reply
{
    Status status = Status::Ok;
    // Open: the new handle.
    quint32 handle = 0;
    // Get: the answer; GetMany: the answers; Error: the message.
    QByteArray text;
};

// Longer texts are refused: a request carries a path or a parameter name, never more. The
// helper cuts every answer to MaxAnswer bytes, at a character's start: the window shows a few
// dozen characters of a field and reads numbers of a few digits, so a longer answer is one a
// file made up and the reply is refused as broken.
//
// Invariant: a GetMany asks at most MaxQueries values and is answered with exactly as many,
// each cut to MaxAnswer like a Get's; a reply's text never exceeds MaxReplyText, and a reply
// that breaks any of this is refused as broken, never waited for or trusted.
constexpr quint32 MaxRequestText = 1 << 16;
constexpr quint32 MaxAnswer = 1 << 12;
constexpr quint32 MaxQueries = 32;
// Each answer of a GetMany goes with its length, four bytes.
constexpr quint32 MaxReplyText = MaxQueries * (4 + MaxAnswer);

// The helper's three limits, together because each is set against the others.
//
// Processor time the helper may spend on one file: valid files take well under a second
// (1.0 s for a 4.6 GB QuickTime file, 0.65 s for an MP3 with a 15 MB cover, 0.1 s for the
// full reading of a one-hour MP3 without a header), a runaway allocation reaches the memory
// limit in 2 s, while the library's loops and pathological parses run for 20 s and more.
constexpr long CpuSecondsPerFile = 4;
// The helper's address space. Measured peaks (VmPeak) while reading valid files: 85 MiB for a
// short WAV, nearly all of it the libraries' mappings; 152 MiB for a 2-hour MP4 with 16 AAC
// tracks at 48 kHz (5.4 million sample-table entries); 226 MiB for an M4A with a 100 or 150 MB
// cover picture; 417 MiB for an MP3 with a 30 MB cover when every parser was handed the tag,
// 126 MiB for one with a 15 MB cover (and 124 MiB for an M4A, 104 MiB for a FLAC file) now
// that the name's extension picks the parser first. 768 MiB leaves room for larger tables
// and pictures, and for a misnamed file that all parsers read, while a runaway allocation
// still reaches it in 2 s of processor time, well inside the limit per file.
constexpr quint64 AddressSpaceBytes = quint64(768) << 20;
// The window's last resort for a request the helper never answers (a read from a mount that
// stopped answering): the processor limit ends loops and slow parses long before.
constexpr int AnswerWithinSeconds = 120;

// What the helper's exit code means to the window.
constexpr int ExitOutOfMemory = 3;
constexpr int ExitBadRequest = 4;
constexpr int ExitNotStarted = 127;

QByteArray encode(const Request &request);
QByteArray encode(const Reply &reply);

// Takes one whole frame off the front of buffer. Empty while the frame is incomplete; throws
// std::runtime_error on a frame that cannot be one (a text over its limit, an unknown code).
std::optional<Request> takeRequest(QByteArray &buffer);
std::optional<Reply> takeReply(QByteArray &buffer);

// A GetMany's text and its reply's. The decoders throw std::runtime_error on a text that
// cannot be one: cut short, more than MaxQueries queries or an answer over MaxAnswer, or
// answers that are not expected in number.
QByteArray encodeQueries(const QList<MediaLibrary::Query> &queries);
QList<MediaLibrary::Query> decodeQueries(const QByteArray &text);
QByteArray encodeAnswers(const QList<QByteArray> &answers);
QList<QByteArray> decodeAnswers(const QByteArray &text, qsizetype expected);

// The settings a request may make: how deep the library reads a file, nothing that names a
// file or a place to write to.
bool isAllowedOption(const QByteArray &name);

// The helper's request handling: each request runs against the library at once.
class Server
{
public:
    explicit Server(MediaLibrary &library) : m_library(library) {}
    ~Server();
    Q_DISABLE_COPY_MOVE(Server)

    Reply handle(const Request &request);

private:
    MediaLibrary &m_library;
    QHash<quint32, MediaLibrary::Handle> m_open;
    quint32 m_next = 0;
};

// Answers requests read from the socket fd until the other end closes it; false on a broken
// frame or a failed write.
bool serve(int fd, MediaLibrary &library);

// Sends bytes on the socket fd, with file attached to their first byte when it is not -1.
bool sendAll(int fd, const QByteArray &bytes, int file = -1);

// Reads what has arrived on the socket fd into buffer; descriptors that came with it join
// files, in order. Returns what recvmsg returned.
ssize_t receive(int fd, QByteArray &buffer, QList<int> &files);

} // namespace probeprotocol
