#include "application.h"
#include "fakemedia.h"
#include "log.h"
#include "logview.h"
#include "mediainfo.h"
#include "testmain.h"
#include "unit1.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QtTest>

#include <ctime>

namespace {

// Encoder output as the runner hands it over: 4000-byte chunks with CR LF line ends.
QStringList chunks(qsizetype bytes)
{
    QString all;
    for (int i = 0; all.size() < bytes; ++i)
        all += QString::number(i) + " frame=  100 fps=0.0 size=       0kB\r\n";
    QStringList out;
    for (qsizetype at = 0; at < bytes; at += 4000)
        out.append(all.mid(at, std::min<qsizetype>(4000, bytes - at)));
    return out;
}

// What a person reads in the log for those lines: one line each, CR LF and CR as line breaks.
QString shown(QStringList lines)
{
    for (QString &line : lines)
        line.replace("\r\n", "\n").replace('\r', '\n');
    return lines.join('\n');
}

QString selected(const QPlainTextEdit *view)
{
    return view->textCursor().selection().toPlainText();
}

void select(QPlainTextEdit *view, qsizetype anchor, qsizetype position)
{
    QTextCursor cursor(view->document());
    cursor.setPosition(int(anchor));
    cursor.setPosition(int(position), QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
}

// The offsets the view shows, by its own hit test at its corners.
std::pair<qsizetype, qsizetype> onScreen(const QPlainTextEdit *view)
{
    const QRect area = view->viewport()->rect();
    return {view->cursorForPosition(area.topLeft()).position(),
            view->cursorForPosition(area.bottomRight()).position()};
}

bool shownOn(const QPlainTextEdit *view, qsizetype offset)
{
    const auto [first, last] = onScreen(view);
    return first <= offset && offset <= last;
}

QRect rectOf(const QPlainTextEdit *view, qsizetype offset)
{
    QTextCursor cursor(view->document());
    cursor.setPosition(int(offset));
    return view->cursorRect(cursor);
}

// The point where the caret stands before the character at offset.
QPoint at(const QPlainTextEdit *view, qsizetype offset)
{
    const QRect r = rectOf(view, offset);
    return {r.left(), r.center().y()};
}

// Where two texts part, for a failing check: the offset and a little of each from there.
QString firstDifference(const QString &seen, const QString &expected)
{
    qsizetype at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at])
        ++at;
    if (at == seen.size() && at == expected.size())
        return "the same";
    const auto near = [at](const QString &text) { return "\"" + text.mid(at, 40) + "\""; };
    return QString("%1 and %2 characters; from offset %3: %4, expected %5")
        .arg(seen.size())
        .arg(expected.size())
        .arg(at)
        .arg(near(seen), near(expected));
}

// Where offset stands against what the view shows, for a failing check.
QString sight(const QPlainTextEdit *view, qsizetype offset)
{
    const auto [first, last] = onScreen(view);
    return QString("offset %1; the view shows %2 to %3 of %4, the caret at %5")
        .arg(offset)
        .arg(first)
        .arg(last)
        .arg(view->document()->characterCount() - 1)
        .arg(view->textCursor().position());
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void whatAPersonGets_data();
    void whatAPersonGets();
    void keyboardSelectionCopies();
    void queuedLinesComeInOrder();
    void caretAtTheEndAfterAJob();
    void followsTheEndOnlyThere();
    void longLinesWrapAndScrollByRows();
    void keysMoveAndSelect_data();
    void keysMoveAndSelect();
    void mouseSelectsWhereItPoints();
    void screenReaderReadsRows();
    void windowAnswersWhileMegabytesComeIn();
    void eitherMayGoFirst();

private:
    std::unique_ptr<Tmain> m_window;
    Log *m_log = nullptr;
    LogView *m_view = nullptr;
};

void TestLog::init()
{
    m_window = std::make_unique<Tmain>(std::make_unique<FakeMedia>());
    m_window->show();
    QVERIFY2(QTest::qWaitForWindowExposed(m_window.get()), "the window was never exposed");
    m_log = m_window->log();
    m_view = m_window->ResultsRE;
}

void TestLog::cleanup()
{
    m_window.reset();
}

void TestLog::whatAPersonGets_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<QStringList>("replacement");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("lines");

    const QStringList none;
    QTest::newRow("start: one empty line") << none << false << none << none << "" << qsizetype(1);
    QTest::newRow("appended to the empty line")
        << QStringList{"ffmpeg -i \"a.wav\""} << false << none << none << "\nffmpeg -i \"a.wav\""
        << qsizetype(2);
    QTest::newRow("replaced by three chunks")
        << QStringList{"ffmpeg"} << true << QStringList{"a", "b", "c"} << none << "a\nb\nc"
        << qsizetype(3);
    QTest::newRow("cleared: no line at all")
        << QStringList{"ffmpeg"} << true << none << none << "" << qsizetype(0);
    QTest::newRow("appended after clearing")
        << none << true << none << QStringList{"failed"} << "failed" << qsizetype(1);
    QTest::newRow("line ends inside chunks") << none << true << QStringList{"a\r\nb\rc\nd", "", "e"}
                                             << none << "a\nb\nc\nd\n\ne" << qsizetype(3);
    const QStringList progress(3, QString("frame=  100 fps=0.0\r").repeated(200));
    QTest::newRow("long chunks of lone CRs")
        << none << true << progress << none << shown(progress) << qsizetype(3);
    const QStringList big = chunks(1'000'000);
    QTest::newRow("1 MB, queued, then a status line")
        << QStringList{"ffmpeg"} << true << big << QStringList{"ffmpeg exited with code 1"}
        << shown(big) + "\nffmpeg exited with code 1" << big.size() + 1;
}

// The text itself, a selection of all of it copied, and what a screen reader is given.
void TestLog::whatAPersonGets()
{
    QFETCH(QStringList, before);
    QFETCH(bool, replaced);
    QFETCH(QStringList, replacement);
    QFETCH(QStringList, after);
    QFETCH(QString, text);
    QFETCH(qsizetype, lines);

    for (const QString &line : before)
        m_log->append(line);
    if (replaced)
        m_log->replace(replacement);
    for (const QString &line : after)
        m_log->append(line);
    QCOMPARE(m_log->lineCount(), lines);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_log->busy(),
                              qPrintable(QString("busy with %1 characters in the view")
                                             .arg(m_view->document()->characterCount() - 1)),
                              fixtures::scaled(5000));
    QCOMPARE(m_log->lineCount(), lines);

    const QString inView = m_view->toPlainText();
    QCOMPARE(inView.size(), text.size());
    QVERIFY2(inView == text, qPrintable(firstDifference(inView, text)));
    QVERIFY2(m_view->isReadOnly(), "the log takes typed text");

    QGuiApplication::clipboard()->clear();
    m_view->selectAll();
    m_view->copy();
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied == text, qPrintable("copied " + firstDifference(copied, text)));

    QAccessibleInterface *access = QAccessible::queryAccessibleInterface(m_view);
    QVERIFY2(access && access->textInterface(), "the log has no accessible text");
    QCOMPARE(access->text(QAccessible::Name), QString("ffmpeg status"));
    QAccessibleTextInterface *textAccess = access->textInterface();
    const QString heard = textAccess->text(0, textAccess->characterCount());
    QVERIFY2(heard == text, qPrintable("heard " + firstDifference(heard, text)));
}

// The keys a person uses: select all, copy; the view stays read-only meanwhile.
void TestLog::keyboardSelectionCopies()
{
    m_log->replace(chunks(40'000));
    QTRY_VERIFY2(!m_log->busy(), qPrintable(QString("busy with %1 characters in the view")
                                                .arg(m_view->document()->characterCount() - 1)));
    m_view->setFocus();
    QTest::keyClick(m_view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_view, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied == shown(chunks(40'000)),
             qPrintable("copied " + firstDifference(copied, shown(chunks(40'000)))));
    QTest::keyClick(m_view, Qt::Key_X);
    QTest::keyClick(m_view, Qt::Key_Delete);
    const QString inView = m_view->toPlainText();
    QVERIFY2(inView == shown(chunks(40'000)),
             qPrintable(firstDifference(inView, shown(chunks(40'000)))));
}

// A large replacement is queued: counted at once, signalled once it is all in, and lines
// appended or a replacement given meanwhile keep their order. The text it replaces goes at once.
void TestLog::queuedLinesComeInOrder()
{
    QSignalSpy caughtUp(m_log, &Log::caughtUp);
    m_log->append("before");
    const QStringList first = chunks(2'000'000);
    m_log->replace(first);
    QVERIFY2(m_log->busy(), "two million bytes went in at once");
    QCOMPARE(m_log->lineCount(), first.size());
    m_log->append("tail");
    QCOMPARE(m_log->lineCount(), first.size() + 1);
    QVERIFY2(!m_view->toPlainText().contains("before"),
             qPrintable(m_view->toPlainText().left(200)));
    QVERIFY2(caughtUp.wait(fixtures::scaled(20'000)),
             qPrintable(QString("not caught up: %1 characters in the view")
                            .arg(m_view->document()->characterCount() - 1)));
    QCOMPARE(caughtUp.size(), 1);
    QVERIFY2(!m_log->busy(), "busy after it caught up");
    const QString inView = m_view->toPlainText();
    QVERIFY2(inView == shown(first) + "\ntail",
             qPrintable(firstDifference(inView, shown(first) + "\ntail")));

    // Replaced before it was all in: only the new lines, and still one signal.
    m_log->replace(first);
    QVERIFY2(m_log->busy(), "two million bytes went in at once");
    m_log->replace({"x", "y"});
    QVERIFY2(!m_log->busy(), "still busy with the lines replaced");
    QCOMPARE(caughtUp.size(), 2);
    QCOMPARE(m_view->toPlainText(), QString("x\ny"));
    QCOMPARE(m_log->lineCount(), 2);
    // A few lines go in at once: nothing was queued, so nothing to signal.
    m_log->replace({"z"});
    QCOMPARE(m_view->toPlainText(), QString("z"));
    QCOMPARE(caughtUp.size(), 2);

    // Held, nothing reaches the view until released.
    m_log->hold(true);
    m_log->replace({"held"});
    m_log->append("too");
    QVERIFY2(m_log->busy(), qPrintable("held lines reached the view: " + m_view->toPlainText()));
    QCOMPARE(m_view->toPlainText(), QString());
    m_log->hold(false);
    QTRY_VERIFY2(!m_log->busy(), qPrintable(QString("busy with %1 characters in the view")
                                                .arg(m_view->document()->characterCount() - 1)));
    QCOMPARE(m_view->toPlainText(), QString("held\ntoo"));
}

// After a job the caret is at the end of ffmpeg's output, in sight: Tab shows it there, and
// the keys move from the last lines, where an error is, not from the top.
void TestLog::caretAtTheEndAfterAJob()
{
    m_log->append("ffmpeg -i \"in.wav\"");
    const QStringList output = chunks(200'000);
    m_log->replace(output);
    QTRY_VERIFY2(!m_log->busy(), qPrintable(QString("busy with %1 characters in the view")
                                                .arg(m_view->document()->characterCount() - 1)));
    const qsizetype end = m_view->toPlainText().size();
    QCOMPARE(m_view->textCursor().position(), end);
    QTRY_VERIFY2(shownOn(m_view, end), qPrintable(sight(m_view, end)));

    m_view->setFocus();
    QTest::keyClick(m_view, Qt::Key_Up);
    QCOMPARE_LT(m_view->textCursor().position(), end);
    QCOMPARE_GT(m_view->textCursor().position(), end - 200);
    QVERIFY2(shownOn(m_view, m_view->textCursor().position()),
             qPrintable(sight(m_view, m_view->textCursor().position())));
    QVERIFY2(shownOn(m_view, end), qPrintable(sight(m_view, end)));
    QTest::keyClick(m_view, Qt::Key_Home);
    QVERIFY2(shownOn(m_view, end), qPrintable(sight(m_view, end)));
    QTest::keyClick(m_view, Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(m_view, Qt::Key_End, Qt::ShiftModifier);
    QVERIFY2(!selected(m_view).isEmpty(), qPrintable(sight(m_view, end)));
    QVERIFY2(shownOn(m_view, m_view->textCursor().position()),
             qPrintable(sight(m_view, m_view->textCursor().position())));
}

// Lines that come in while a person reads further up leave the view where it is; at the end,
// the view follows them.
void TestLog::followsTheEndOnlyThere()
{
    for (int i = 0; i < 100; ++i)
        m_log->append("line " + QString::number(i));
    QTRY_VERIFY2(shownOn(m_view, m_view->toPlainText().size()),
                 qPrintable(sight(m_view, m_view->toPlainText().size())));
    QVERIFY2(!shownOn(m_view, 1), qPrintable(sight(m_view, 1)));
    const QScrollBar *bar = m_view->verticalScrollBar();
    QTRY_VERIFY2(bar->isVisible(), "no scroll bar for 100 lines");
    QCOMPARE(bar->value(), bar->maximum());

    m_view->setFocus();
    QTest::keyClick(m_view, Qt::Key_Home, Qt::ControlModifier);
    QVERIFY2(shownOn(m_view, 1), qPrintable(sight(m_view, 1)));
    QCOMPARE(bar->value(), 0);
    const int before = bar->maximum();
    m_log->append("more");
    QTRY_COMPARE(bar->maximum(), before + 1);
    QVERIFY2(shownOn(m_view, 1), qPrintable(sight(m_view, 1)));
    QVERIFY2(!shownOn(m_view, m_view->toPlainText().size()),
             qPrintable(sight(m_view, m_view->toPlainText().size())));
    QCOMPARE(m_view->textCursor().position(), 0);

    QTest::keyClick(m_view, Qt::Key_End, Qt::ControlModifier);
    m_log->append("last");
    QTRY_VERIFY2(shownOn(m_view, m_view->toPlainText().size()),
                 qPrintable(sight(m_view, m_view->toPlainText().size())));
    QVERIFY2(m_view->toPlainText().endsWith("line 99\nmore\nlast"),
             qPrintable(m_view->toPlainText().right(100)));
    // The caret at the end stays there as lines come in.
    QCOMPARE(m_view->textCursor().position(), m_view->toPlainText().size());
}

// A command line longer than the view is high wraps, its end is shown, and the wheel and the
// scroll bar move through it row by row; zoomed in, it wraps anew.
void TestLog::longLinesWrapAndScrollByRows()
{
    const QString command = "ffmpeg -i \"/home/someone/Music/" + QString(300, 'a') +
                            ".wav\" -map 0:a:0 -ab 192k -ar 48000 -ac 2 -acodec ac3 -y out.ac3";
    m_log->replace({command});
    const qsizetype last = command.size() - 1;
    QTRY_VERIFY2(shownOn(m_view, last), qPrintable(sight(m_view, last)));
    QVERIFY2(!shownOn(m_view, 0), qPrintable(sight(m_view, 0)));
    // The scroll bar's arrow moves the text by one row, the wheel's notch by three.
    const qreal row = m_view->document()->firstBlock().layout()->lineAt(0).height();
    const int y = rectOf(m_view, last).top();
    const auto movedBy = [&](int rows) {
        return std::abs(rectOf(m_view, last).top() - y - rows * row) <= 1;
    };
    const auto moved = [&](int rows) {
        return QString("the last character moved %1 pixels, not %2 rows of %3")
            .arg(rectOf(m_view, last).top() - y)
            .arg(rows)
            .arg(row);
    };
    m_view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QVERIFY2(movedBy(1), qPrintable(moved(1)));
    QWheelEvent up(QPointF(10, 10), m_view->mapToGlobal(QPointF(10, 10)), {}, {0, 120},
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(m_view->viewport(), &up);
    QVERIFY2(movedBy(1 + QApplication::wheelScrollLines()),
             qPrintable(moved(1 + QApplication::wheelScrollLines())));
    QVERIFY2(!shownOn(m_view, last), qPrintable(sight(m_view, last)));
    QVERIFY2(!shownOn(m_view, 0), qPrintable(sight(m_view, 0)));
    m_view->setFocus();
    QTest::keyClick(m_view, Qt::Key_Home, Qt::ControlModifier);
    QVERIFY2(shownOn(m_view, 0), qPrintable(sight(m_view, 0)));
    QCOMPARE(rectOf(m_view, 20).top(), rectOf(m_view, 0).top());

    // Ctrl and the wheel zoom, and the line wraps anew.
    const qreal size = m_view->font().pointSizeF();
    QWheelEvent zoom(QPointF(10, 10), m_view->mapToGlobal(QPointF(10, 10)), {}, {0, 120 * 8},
                     Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(m_view->viewport(), &zoom);
    QCOMPARE_GT(m_view->font().pointSizeF(), size);
    QTRY_VERIFY2(rectOf(m_view, 20).top() > rectOf(m_view, 0).top(),
                 qPrintable(QString("offset 20 at y %1, offset 0 at y %2: no new wrap")
                                .arg(rectOf(m_view, 20).top())
                                .arg(rectOf(m_view, 0).top())));
}

void TestLog::keysMoveAndSelect_data()
{
    QTest::addColumn<qsizetype>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<qsizetype>("cursor");

    // The text is "alpha beta\nalpaca end".
    const auto shift = Qt::KeyboardModifiers(Qt::ShiftModifier);
    const auto both = Qt::ShiftModifier | Qt::ControlModifier;
    QTest::newRow("a character") << qsizetype(0) << int(Qt::Key_Right) << shift << "a"
                                 << qsizetype(1);
    QTest::newRow("a word") << qsizetype(0) << int(Qt::Key_Right) << both << "alpha "
                            << qsizetype(6);
    QTest::newRow("back over a line end") << qsizetype(11) << int(Qt::Key_Left) << shift << "\n"
                                          << qsizetype(10);
    QTest::newRow("to the line's end")
        << qsizetype(2) << int(Qt::Key_End) << shift << "pha beta" << qsizetype(10);
    QTest::newRow("to the line's start")
        << qsizetype(21) << int(Qt::Key_Home) << shift << "alpaca end" << qsizetype(11);
    QTest::newRow("down a line, same column")
        << qsizetype(2) << int(Qt::Key_Down) << shift << "pha beta\nal" << qsizetype(13);
    QTest::newRow("up a line, same column")
        << qsizetype(13) << int(Qt::Key_Up) << shift << "pha beta\nal" << qsizetype(2);
    QTest::newRow("to the end") << qsizetype(3) << int(Qt::Key_End) << both << "ha beta\nalpaca end"
                                << qsizetype(21);
    QTest::newRow("a move without Shift selects nothing")
        << qsizetype(3) << int(Qt::Key_Right) << Qt::KeyboardModifiers() << "" << qsizetype(4);
    QTest::newRow("all") << qsizetype(4) << int(Qt::Key_A)
                         << Qt::KeyboardModifiers(Qt::ControlModifier) << "alpha beta\nalpaca end"
                         << qsizetype(21);
}

// The keys of a read-only text: the cursor moves, Shift selects, Ctrl+C copies what is selected.
void TestLog::keysMoveAndSelect()
{
    QFETCH(qsizetype, from);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, selected);
    QFETCH(qsizetype, cursor);

    m_log->replace({"alpha beta", "alpaca end"});
    m_view->setFocus();
    select(m_view, from, from);
    QTest::keyClick(m_view, Qt::Key(key), modifiers);
    QCOMPARE(::selected(m_view), selected);
    QCOMPARE(m_view->textCursor().position(), cursor);
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(m_view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), selected.isEmpty() ? "before" : selected);
}

// On rows below the top one, in a log scrolled to its end: a drag along a row selects that
// part of it, a double click the word under the pointer, a triple click the line, Shift and a
// click extend; none of them scrolls.
void TestLog::mouseSelectsWhereItPoints()
{
    QStringList lines;
    for (int i = 0; i < 40; ++i)
        lines.append(QString("line %1 alpha beta").arg(i));
    lines.append("Stream mapping: alpha beta");
    lines.append("Output #0, ac3, to 'out.ac3'");
    m_log->replace(lines);
    QTRY_VERIFY2(!m_log->busy(), qPrintable(QString("busy with %1 characters in the view")
                                                .arg(m_view->document()->characterCount() - 1)));
    const QString text = m_view->toPlainText();
    const qsizetype stream = text.indexOf("Stream mapping");
    const qsizetype output = text.indexOf("Output #0");
    QTRY_VERIFY2(
        shownOn(m_view, stream) && shownOn(m_view, text.size()),
        qPrintable(sight(m_view, stream) + "; the end at " + QString::number(text.size())));
    QVERIFY2(!shownOn(m_view, 0), qPrintable(sight(m_view, 0)));
    QCOMPARE_GT(rectOf(m_view, stream).top(), rectOf(m_view, onScreen(m_view).first).top());
    const QScrollBar *bar = m_view->verticalScrollBar();
    const int scrolled = bar->value();
    QCOMPARE_GT(scrolled, 0);
    QWidget *area = m_view->viewport();

    QTest::mousePress(area, Qt::LeftButton, {}, at(m_view, stream));
    for (qsizetype to = stream + 1; to <= stream + 14; ++to) {
        QMouseEvent drag(QEvent::MouseMove, at(m_view, to), area->mapToGlobal(at(m_view, to)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &drag);
    }
    QTest::mouseRelease(area, Qt::LeftButton, {}, at(m_view, stream + 14));
    QCOMPARE(selected(m_view), QString("Stream mapping"));
    QCOMPARE(bar->value(), scrolled);

    const QPoint onBeta = at(m_view, stream + 23);
    QTest::mouseDClick(area, Qt::LeftButton, {}, onBeta);
    QCOMPARE(selected(m_view), QString("beta"));
    QCOMPARE(bar->value(), scrolled);
    // The third click of a triple one comes within the double-click time.
    QTest::mouseClick(area, Qt::LeftButton, {}, onBeta);
    QCOMPARE(selected(m_view), QString("Stream mapping: alpha beta\n"));

    QTest::mouseClick(area, Qt::LeftButton, {}, at(m_view, output + 3), 1000);
    QCOMPARE(selected(m_view), QString());
    QCOMPARE(m_view->textCursor().position(), output + 3);
    QTest::mouseClick(area, Qt::LeftButton, {}, at(m_view, stream + 7), 1000);
    QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, at(m_view, output + 6));
    QCOMPARE(selected(m_view), QString("mapping: alpha beta\nOutput"));
    QCOMPARE(bar->value(), scrolled);
}

// A screen reader's line is the row on screen.
void TestLog::screenReaderReadsRows()
{
    const QString config = "configuration: " + QString("--enable-libfoo ").repeated(60);
    m_log->replace({"a\r\n" + config, "b"});
    QTRY_VERIFY2(!m_log->busy(), qPrintable(QString("busy with %1 characters in the view")
                                                .arg(m_view->document()->characterCount() - 1)));
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(m_view)->textInterface();
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), QString("a"));
    QCOMPARE(start, 0);
    QCOMPARE(end, 1);

    // The long line's rows, one after the other, each as wide as the screen's row.
    const QTextLayout *rows = m_view->document()->findBlockByNumber(1).layout();
    QVERIFY2(rows->lineCount() > 3, qPrintable(QString::number(rows->lineCount())));
    for (int r = 0; r < rows->lineCount(); ++r) {
        const QTextLine row = rows->lineAt(r);
        const int from = 2 + row.textStart();
        const QString read = text->textAtOffset(from + 1, QAccessible::LineBoundary, &start, &end);
        QCOMPARE(start, from);
        QCOMPARE(read, config.mid(row.textStart(), row.textLength()));
        QCOMPARE(end, from + row.textLength());
    }
    QCOMPARE(text->textAtOffset(0, QAccessible::WordBoundary, &start, &end), QString("a"));
    text->setSelection(0, 0, 3);
    QCOMPARE(selected(m_view), QString("a\nc"));
    QCOMPARE(text->selectionCount(), 1);
}

// The longest the window does not answer, on its own thread's CPU time between two ticks of a
// 1 ms timer, while a 10 MB log fills, is replaced by another and that one by a line: slices
// keep each turn short where the whole text at once would take a good part of a second.
void TestLog::windowAnswersWhileMegabytesComeIn()
{
    const QStringList tenMegabytes = chunks(qsizetype(10) * 1024 * 1024);
    QElapsedTimer ticks;
    double lastCpu = threadCpuMs();
    double worstCpu = 0;
    double worstWall = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [&] {
        const double cpu = threadCpuMs();
        worstCpu = std::max(worstCpu, cpu - lastCpu);
        worstWall = std::max(worstWall, double(ticks.nsecsElapsed()) / 1e6);
        lastCpu = cpu;
        ticks.start();
    });
    ticks.start();
    timer.start(1);
    for (int job = 0; job < 2; ++job) {
        m_log->append("ffmpeg -i \"in.wav\"");
        m_log->replace(tenMegabytes);
        QTRY_VERIFY2_WITH_TIMEOUT(!m_log->busy(),
                                  qPrintable(QString("job %1: busy with %2 characters in the view")
                                                 .arg(job)
                                                 .arg(m_view->document()->characterCount() - 1)),
                                  fixtures::scaled(60'000));
    }
    m_log->replace({"the last job's one line"});
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_log->settled(),
        qPrintable(QString("not settled, %1 busy").arg(m_log->busy() ? "still" : "no longer")),
        fixtures::scaled(60'000));
    timer.stop();
    qInfo("longest turn: %.1f ms on the CPU, %.1f ms on the clock", worstCpu, worstWall);
    // The work of the longest turn, which other work on the machine does not stretch; 8 to 15 ms
    // here, 20 to 45 ms under the sanitizers, where every allocation records its stack. The
    // whole text at once takes many times the scaled figure in either build.
    QVERIFY2(worstCpu < fixtures::scaled(40), qPrintable(QString::number(worstCpu)));
}

// The window goes with work still queued, or the log goes before its view.
void TestLog::eitherMayGoFirst()
{
    m_log->replace(chunks(2'000'000));
    m_log->replace(chunks(2'000'000));
    QVERIFY2(m_log->busy(), "four million bytes went in at once");
    m_window.reset();

    auto *view = new LogView;
    Log log(view, nullptr);
    log.replace(chunks(2'000'000));
    QTRY_VERIFY2(!log.busy(), "the log never caught up");
    log.replace(chunks(2'000'000));
    delete view;
    // What it still holds is let go of; nothing is drawn into a view that is gone.
    QVERIFY2(!log.busy(), "the log still holds lines for a view that is gone");
    QVERIFY2(log.settled(), "the log is not settled with its view gone");

    LogView stays;
    auto *goes = new Log(&stays, nullptr);
    goes->replace(chunks(2'000'000));
    QTRY_VERIFY2(!goes->busy(), "the log never caught up");
    goes->replace(chunks(2'000'000));
    delete goes;
    stays.appendPlainText("still usable");
    QVERIFY2(stays.toPlainText().endsWith("still usable"),
             qPrintable(stays.toPlainText().right(100)));
}

KELVANE_TEST_MAIN(Application, TestLog)
#include "tst_log.moc"
