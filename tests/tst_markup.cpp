// What a file says of itself, and what its name says, reach the person as text: the summary,
// the edits, the log and the real message boxes show markup's characters, never its formatting,
// and thousands of nested tables lay out nothing.

#include "application.h"
#include "harness.h"
#include "matroskawriter.h"
#include "prompts.h"
#include "testmain.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QMessageBox>
#include <QTemporaryDir>

namespace {

const QByteArray RedFinished = "<font color=red>Finished</font><a href=x>y</a>";

// Drawn in the markup's red: text shown as text is the label's own grey.
bool drawsRed(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80)
                return true;
        }
    }
    return false;
}

QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// The labels that do not show plain text, by name.
QStringList notPlain(const QWidget *root)
{
    QStringList found;
    for (const QLabel *label : root->findChildren<QLabel *>()) {
        if (label->textFormat() != Qt::PlainText)
            found.append(label->objectName());
    }
    return found;
}

// A real message box as it stood while it was up, then answered with its last button.
struct SeenBox
{
    bool seen = false;
    QString text;
    QString spoken;
    QStringList notPlain;
    bool red = false;
};

// Reads the next message box to come up, while the caller's code shows it.
class BoxReader final : public QObject
{
public:
    BoxReader()
    {
        connect(&m_poll, &QTimer::timeout, this, &BoxReader::look);
        m_poll.start(20);
    }
    SeenBox seen;

private:
    void look()
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(top);
            if (!box || !box->isVisible())
                continue;
            m_poll.stop();
            seen.seen = true;
            seen.text = box->text();
            seen.notPlain = notPlain(box);
            for (QLabel *label : box->findChildren<QLabel *>()) {
                if (label->text() == box->text()) {
                    seen.spoken = accessibleName(label);
                    seen.red = drawsRed(label);
                }
            }
            box->buttons().constLast()->click();
            return;
        }
    }
    QTimer m_poll;
};

} // namespace

class TestMarkup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void summaryShowsWhatTheFileSays_data();
    void summaryShowsWhatTheFileSays();
    void boxesShowTheirText_data();
    void boxesShowTheirText();
    void namesShowAsTheyAre();

private:
    QTemporaryDir m_dir;
    QString m_tone;
};

void TestMarkup::initTestCase()
{
    // The path is markup: a folder "<b>x<" holds the file "b>.wav".
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    QVERIFY2(QDir(m_dir.path()).mkdir("<b>x<"),
             qPrintable("could not make " + m_dir.path() + "/<b>x<"));
    m_tone = m_dir.filePath("<b>x</b>.wav");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(1), m_tone);
    QVERIFY2(made, made.why.constData());
}

// A Matroska file whose codec id is markup: the summary shows the characters, grey, and a
// screen reader hears them; every label of the window stays plain text.
void TestMarkup::summaryShowsWhatTheFileSays_data()
{
    QTest::addColumn<QByteArray>("codecId");
    QTest::newRow("red Finished and a link") << RedFinished;
    QTest::newRow("3000 nested tables") << QByteArray("<table><tr><td>").repeated(3000);
    QTest::newRow("ampersands and an entity") << QByteArray("Rock & Roll &amp; <b>&lt;</b>");
}

void TestMarkup::summaryShowsWhatTheFileSays()
{
    QFETCH(QByteArray, codecId);
    const QString file = m_dir.filePath("codec.mkv");
    const fixtures::Made made = fixtures::matroskaWithCodecId(file, codecId);
    QVERIFY2(made, made.why.constData());
    Harness h;
    h.window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&h.window), "the window was never exposed");
    h.chooseSource(file);
    QCOMPARE(h.prompts.errors, QStringList());
    QLabel *summary = h.window.audioinfo;
    const QString shown = summary->text();
    // However much of a long codec id the summary keeps (16 characters at least), it keeps it
    // as it was.
    QString head = shown.section(" 8000rate", 0, 0);
    if (head.endsWith(QChar(0x2026)))
        head.chop(1);
    QVERIFY2(head.size() >= 16 && QString::fromUtf8(codecId).startsWith(head),
             qPrintable(shown.left(200)));
    // Painted: the layout is text, and nothing is red.
    QVERIFY2(!drawsRed(summary), qPrintable("the summary is drawn in red: " + shown.left(200)));
    QCOMPARE_LT(summary->sizeHint().height(), 3 * summary->fontMetrics().height());
    QCOMPARE(accessibleName(summary), shown);
    QCOMPARE(notPlain(&h.window), QStringList());
}

// The real boxes, each kind: the text as given, to the eye and to a screen reader, in labels
// that all show plain text; 3000 nested tables in the text lay nothing out.
void TestMarkup::boxesShowTheirText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("notice") << "notice";
    QTest::newRow("question") << "question";
    QTest::newRow("error") << "error";
}

void TestMarkup::boxesShowTheirText()
{
    QFETCH(QString, kind);
    const QString text = QString::fromUtf8(RedFinished) + " Tom & Jerry " +
                         QString("<table><tr><td>").repeated(3000);
    QWidget parent;
    parent.show();
    DialogPrompts prompts(&parent);
    BoxReader reader;
    if (kind == "notice")
        prompts.notice(text);
    else if (kind == "question")
        QVERIFY2(!prompts.question(text), "the question's last button answered yes");
    else
        prompts.error(text);
    const SeenBox &seen = reader.seen;
    QVERIFY2(seen.seen, qPrintable("no message box came up for a " + kind));
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.notPlain, QStringList());
    QCOMPARE(seen.spoken, text);
    QVERIFY2(!seen.red, qPrintable("the " + kind + "'s text is drawn in red"));
}

// A source and an output whose names are markup: the edits and the log show the names, and the
// real box that refuses the source as its own output names it as it is.
void TestMarkup::namesShowAsTheyAre()
{
    const QString output = m_dir.filePath("<font color=red>y & z<br>.ac3");
    {
        Harness h;
        h.chooseSource(m_tone);
        h.chooseOutput(output);
        h.convert();
        // The command line, then ffmpeg's own words, which name the source.
        QTRY_VERIFY2(h.log().contains(m_tone) && h.log().contains(output), qPrintable(h.seen()));
        QVERIFY2(h.finish(), qPrintable(h.seen()));
        QCOMPARE(h.notices, QStringList{"Finished"});
        QVERIFY2(h.logAtNotice.contains("from '" + m_tone + "'"),
                 qPrintable(h.logAtNotice.left(2000)));
        QCOMPARE(h.window.audiosource->text(), m_tone);
        QCOMPARE(h.window.audiooutput->text(), output);
    }
    // The window's own boxes.
    Tmain window;
    window.show();
    window.openSource(m_tone);
    QVERIFY2(probed(window), qPrintable("still probing " + m_tone));
    window.saveaudio->setFileName(m_tone);
    BoxReader reader;
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(
        reader.seen.seen,
        qPrintable("no message box refused the source as its output; the log:\n" +
                   fixtures::tail(window.ResultsRE->toPlainText())),
        fixtures::scaled(20000));
    QVERIFY2(reader.seen.text.contains("\"" + m_tone + "\""), qPrintable(reader.seen.text));
    QCOMPARE(reader.seen.notPlain, QStringList());
    QCOMPARE(reader.seen.spoken, reader.seen.text);
}

KELVANE_TEST_MAIN(Application, TestMarkup)
#include "tst_markup.moc"
