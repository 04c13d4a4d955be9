// The helper's socket protocol: its frames, and the requests it answers from the real library.
#include "fixtures.h"
#include "mediainfo.h"
#include "probeprotocol.h"
#include "testmain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

class TestHelperProtocol : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void frames();
    void requestsAgainstTheRealLibrary();

private:
    QTemporaryDir m_dir;
    QString m_wav5;
};

void TestHelperProtocol::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_wav5 = m_dir.filePath("five seconds.wav");
    QVERIFY(fixtures::ffmpeg(fixtures::sine(5), m_wav5));
}

void TestHelperProtocol::frames()
{
    using namespace probeprotocol;
    const Request sent{Op::Get, 2, 7, 1, "StreamOrder"};
    QByteArray wire = encode(sent) + encode(Request{Op::Close, 0, 7, 0, {}});
    // Arriving a byte at a time, a frame is taken only once it is whole.
    QByteArray buffer;
    QList<Request> got;
    for (char c : std::as_const(wire)) {
        buffer.append(c);
        while (const auto r = takeRequest(buffer))
            got.append(*r);
    }
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].op, Op::Get);
    QCOMPARE(got[0].kind, quint8(2));
    QCOMPARE(got[0].handle, 7u);
    QCOMPARE(got[0].stream, 1u);
    QCOMPARE(got[0].text, QByteArray("StreamOrder"));
    QCOMPARE(got[1].op, Op::Close);
    QVERIFY(buffer.isEmpty());

    QByteArray reply = encode(Reply{Status::Error, 0, "no"});
    QCOMPARE(takeReply(reply)->text, QByteArray("no"));

    // Garbage is refused, never waited for or allocated.
    QByteArray unknown = encode(sent);
    unknown[0] = 9;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, takeRequest(unknown));
    QByteArray huge = encode(Request{Op::Open, 0, 0, 0, {}});
    const quint32 tooLong = MaxRequestText + 1;
    std::memcpy(huge.data() + 12, &tooLong, 4);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, takeRequest(huge));
}

// The helper's request handling on the real library: answers as the library gives them, and
// requests it cannot answer refused with a reason.
void TestHelperProtocol::requestsAgainstTheRealLibrary()
{
    using namespace probeprotocol;
    LibMediaInfo library;
    Server server(library);
    // A name alone is refused: the library never opens a file itself.
    const Reply byName = server.handle({Op::Open, 0, 0, 0, QFile::encodeName(m_wav5)});
    QCOMPARE(byName.status, Status::Error);
    QCOMPARE(byName.text, QByteArray("The probe helper reads only files it is given"));
    const int fd = ::open(QFile::encodeName(m_wav5).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY2(fd >= 0, std::strerror(errno));
    const Reply opened = server.handle({Op::Open, 0, 0, 0, {}, fd});
    QCOMPARE(opened.status, Status::Ok);
    const auto ask = [&](quint8 kind, quint32 stream, const QByteArray &parameter,
                         quint32 handle = 0) {
        return server.handle({Op::Get, kind, handle ? handle : opened.handle, stream, parameter});
    };
    QCOMPARE(ask(2, 0, "Codec").text, QByteArray("PCM"));
    QCOMPARE(ask(2, 0, "SamplingRate").text, QByteArray("48000"));
    QCOMPARE(ask(0, 0, "PlayTime").text, QByteArray("5000"));
    QCOMPARE(ask(2, 0, "NoSuchParameter").text, QByteArray(""));
    // The file has one audio stream: the second has no values.
    QCOMPARE(ask(2, 1, "Codec").status, Status::Ok);
    QCOMPARE(ask(2, 1, "Codec").text, QByteArray());
    QCOMPARE(ask(7, 0, "Codec").status, Status::Error);
    QCOMPARE(ask(2, 0, "Codec", opened.handle + 1).status, Status::Error);
    QCOMPARE(server.handle({Op::Close, 0, opened.handle, 0, {}}).status, Status::Ok);
    QCOMPARE(ask(2, 0, "Codec").status, Status::Error); // closed
}

KELVANE_TEST_MAIN(QCoreApplication, TestHelperProtocol)

#include "tst_helperprotocol.moc"
