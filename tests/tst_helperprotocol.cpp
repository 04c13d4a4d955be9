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
    void manyQueries();
    void brokenAnswers_data();
    void brokenAnswers();
    void requestsAgainstTheRealLibrary();
    void manyAgainstTheRealLibrary();

private:
    QTemporaryDir m_dir;
    QString m_wav5;
    QString m_longTitle;
};

void TestHelperProtocol::initTestCase()
{
    QVERIFY2(m_dir.isValid(), "the temporary folder was made");
    m_wav5 = m_dir.filePath("five seconds.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(5), m_wav5), "ffmpeg made the five-second WAV");
    // A title far over an answer's limit, of two-byte characters: where it is cut matters.
    m_longTitle = m_dir.filePath("long title.wav");
    QVERIFY2(fixtures::ffmpeg(fixtures::sine(1) +
                                  QStringList{"-metadata", "title=" + QString(3000, u'é')},
                              m_longTitle),
             "ffmpeg made the WAV with a long title");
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
    QVERIFY2(buffer.isEmpty(), "both frames were taken, nothing left over");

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

// A GetMany carries its queries whole and its reply every answer, up to the limits; a longer
// list is refused, never answered in part.
void TestHelperProtocol::manyQueries()
{
    using namespace probeprotocol;
    const QList<MediaLibrary::Query> queries = {{MediaLibrary::General, 0, "Format"},
                                                {MediaLibrary::Audio, 3, "SamplingRate"},
                                                {MediaLibrary::Audio, 0, ""}};
    QByteArray wire = encode(Request{Op::GetMany, 0, 7, 0, encodeQueries(queries)});
    const std::optional<Request> request = takeRequest(wire);
    QVERIFY2(request && request->op == Op::GetMany, "a GetMany request is taken as one");
    const QList<MediaLibrary::Query> got = decodeQueries(request->text);
    QCOMPARE(got.size(), queries.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].kind, queries[i].kind);
        QCOMPARE(got[i].stream, queries[i].stream);
        QCOMPARE(got[i].parameter, queries[i].parameter);
    }
    const QList<MediaLibrary::Query> most(MaxQueries, {MediaLibrary::Audio, 0, "Format"});
    QCOMPARE(decodeQueries(encodeQueries(most)).size(), qsizetype(MaxQueries));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             decodeQueries(encodeQueries(most + queries.mid(0, 1))));
    QByteArray unknownKind = encodeQueries(queries.mid(0, 1));
    unknownKind[0] = 7;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, decodeQueries(unknownKind));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, decodeQueries(encodeQueries(queries).chopped(1)));

    // The longest reply there can be: every answer at its limit. It arrives in pieces and is
    // taken once, whole.
    QList<QByteArray> answers;
    for (quint32 i = 0; i < MaxQueries; ++i)
        answers.append(QByteArray(MaxAnswer, char('a' + i % 26)));
    const QByteArray reply = encode(Reply{Status::Ok, 7, encodeAnswers(answers)});
    QByteArray buffer;
    std::optional<Reply> taken;
    for (qsizetype at = 0; at < reply.size(); at += 1000) {
        QVERIFY2(!taken, "a reply was taken before all of it had arrived");
        buffer += reply.mid(at, 1000);
        taken = takeReply(buffer);
    }
    QVERIFY2(taken && buffer.isEmpty(), "the whole reply was taken, nothing left over");
    QCOMPARE(decodeAnswers(taken->text, answers.size()), answers);
    // The helper cuts an answer over the limit, at a character's start, as a Get's.
    const QByteArray cut =
        decodeAnswers(encodeAnswers({QByteArray(MaxAnswer - 1, 'x') + "\xc3\xa9"}), 1).first();
    QCOMPARE(cut, QByteArray(MaxAnswer - 1, 'x'));

    // A reply longer than the most the helper can send is refused before it is waited for.
    QByteArray huge = encode(Reply{Status::Ok, 7, {}});
    const quint32 tooLong = MaxReplyText + 1;
    std::memcpy(huge.data() + 8, &tooLong, 4);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, takeReply(huge));
}

namespace {
QByteArray answerOf(quint32 length, const QByteArray &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(&length), 4) + bytes;
}
} // namespace

// A reply that is not what the helper sends is refused as broken, never trusted in part.
void TestHelperProtocol::brokenAnswers_data()
{
    using probeprotocol::MaxAnswer;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("an answer over the limit")
        << answerOf(MaxAnswer + 1, QByteArray(MaxAnswer + 1, 'x')) << 1;
    QTest::newRow("fewer answers than queries") << answerOf(2, "ab") << 2;
    QTest::newRow("more answers than queries") << answerOf(2, "ab") + answerOf(0, {}) << 1;
    QTest::newRow("an answer cut short") << answerOf(5, "ab") << 1;
    QTest::newRow("a length cut short") << QByteArray("\x02\x00", 2) << 1;
}

void TestHelperProtocol::brokenAnswers()
{
    QFETCH(QByteArray, text);
    QFETCH(int, expected);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, probeprotocol::decodeAnswers(text, expected));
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

// Many values in one request: the same answers as one request each, in the queries' order,
// each cut as a Get's; a request the helper cannot read is refused with a reason.
void TestHelperProtocol::manyAgainstTheRealLibrary()
{
    using namespace probeprotocol;
    LibMediaInfo library;
    Server server(library);
    const int fd = ::open(QFile::encodeName(m_longTitle).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY2(fd >= 0, std::strerror(errno));
    const Reply opened = server.handle({Op::Open, 0, 0, 0, {}, fd});
    QCOMPARE(opened.status, Status::Ok);
    const QList<MediaLibrary::Query> queries = {{MediaLibrary::Audio, 0, "SamplingRate"},
                                                {MediaLibrary::General, 0, "Title"},
                                                {MediaLibrary::Audio, 1, "Codec"},
                                                {MediaLibrary::Audio, 0, "NoSuchParameter"},
                                                {MediaLibrary::Audio, 0, "Codec"}};
    const Reply many = server.handle({Op::GetMany, 0, opened.handle, 0, encodeQueries(queries)});
    QCOMPARE(many.status, Status::Ok);
    const QList<QByteArray> answers = decodeAnswers(many.text, queries.size());
    QCOMPARE(answers[0], QByteArray("48000"));
    QCOMPARE(answers[2], QByteArray()); // one audio stream only
    QCOMPARE(answers[3], QByteArray());
    QCOMPARE(answers[4], QByteArray("PCM"));
    for (qsizetype i = 0; i < queries.size(); ++i) {
        const Reply one = server.handle({Op::Get, quint8(queries[i].kind), opened.handle,
                                         queries[i].stream, queries[i].parameter});
        QCOMPARE(answers[i], one.text);
    }
    const QByteArray &title = answers[1];
    QVERIFY2(
        title.size() > qsizetype(MaxAnswer) - 4 && title.size() <= qsizetype(MaxAnswer),
        qPrintable(QString("the long title was cut at the limit: %1 bytes").arg(title.size())));
    QVERIFY2(QString::fromUtf8(title).toUtf8() == title,
             "the title was cut at a character's start");

    const Reply broken =
        server.handle({Op::GetMany, 0, opened.handle, 0, encodeQueries(queries).chopped(1)});
    QCOMPARE(broken.status, Status::Error);
    QCOMPARE(broken.text, QByteArray("The probe helper was sent a broken list of questions"));
    const QList<MediaLibrary::Query> tooMany(MaxQueries + 1, {MediaLibrary::Audio, 0, "Codec"});
    QCOMPARE(server.handle({Op::GetMany, 0, opened.handle, 0, encodeQueries(tooMany)}).status,
             Status::Error);
    QCOMPARE(server.handle({Op::GetMany, 0, opened.handle + 1, 0, encodeQueries(queries)}).status,
             Status::Error);
}

KELVANE_TEST_MAIN(QCoreApplication, TestHelperProtocol)

#include "tst_helperprotocol.moc"
