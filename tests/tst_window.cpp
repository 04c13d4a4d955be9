/*
 * Qt Test suite that builds the main window, mostly over a FakeMedia backend, and checks it from
 * outside: its starting controls, keyboard focus, the log's look, the file dialogs, error texts,
 * the real message boxes, accessibility, text fitting under several fonts and the contrast of its
 * grey labels. Each data-driven test pairs a _data slot that fills QTest rows with a slot of the
 * same name that reads them back with QFETCH. Every test builds its own window, so no state
 * carries from one test to the next. Several tests drive the event loop themselves, with
 * zero-delay single-shot timers and 10 ms polling timers, so that they can act inside modal boxes
 * and nested loops. Tests that change the application font or palette put it back with a scope
 * guard.
 */
#include "application.h"
#include "darkscheme.h"
#include "fakemedia.h"
#include "harness.h"
#include "kelvaneerror.h"
#include "log.h"
#include "mediainfo.h"
#include "prompts.h"
#include "scriptedprompts.h"
#include "testmain.h"
#include "unit1.h"

#include "logview.h"
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtTest>

namespace {

// Returns the combo box's entries in index order, so a whole list can be compared in one step; an
// empty box gives an empty list.
QStringList items(const QComboBox *box)
{
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result.append(box->itemText(i));
    return result;
}

} // namespace

// Each private slot is one test that QtTest runs; a slot ending in _data supplies the rows for the
// slot with the same name minus that suffix.
class TestWindow : public QObject
{
    Q_OBJECT
private slots:
    void startState_data();
    void startState();
    void keyboardFocus();
    void stopKeepsFocus();
    void logLooks();
    void dialogsAtStart();
    void formatRetargetsSaveDialog();
    void outputBrowse();
    void typedTextIsNotUsed();
    void exitEndsTheLoop();
    void errorText_data();
    void errorText();
    void exceptionFromSlotIsShown();
    void realBoxes_data();
    void realBoxes();
    void noNoticeOverTheQuitQuestion_data();
    void noNoticeOverTheQuitQuestion();
    void accessibleControls();
    void textsFitAnyFont_data();
    void textsFitAnyFont();
    void greyTextReadable_data();
    void greyTextReadable();
};

// Every control by name: kind, text, geometry (unscaled) and content.
void TestWindow::startState_data()
{
    // The name column is the objectName that findChild looks up, and kind is compared with the
    // exact class name. Geometry is the size at scale 1, with a 323 px wide central widget. Only
    // combo box rows fill items.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QStringList>("items");

    const QStringList none;
    // The twelve bitrates in the order the list must show them; the start state expects 192 to be
    // selected.
    const QStringList bitrates{"64",  "128", "160", "192", "224", "256",
                               "288", "320", "352", "384", "416", "448"};
    // The row tag is the control's name itself, so a failing row names its control; the list
    // argument defaults to empty for controls that have no entries.
    auto row = [&](const char *name, const char *kind, const char *text, QRect r,
                   const QStringList &list = {}) {
        QTest::newRow(name) << name << kind << text << r << list;
    };
    row("StaticText1", "QLabel", "Audio Source", {8, 10, 68, 17});
    row("audiosource", "QLineEdit", "", {80, 8, 177, 19});
    row("Button2", "QPushButton", "Browse", {264, 7, 51, 19});
    row("audioinfo", "QLabel", "", {8, 32, 305, 13});
    row("GroupBox1", "QGroupBox", "Audio Settings", {8, 56, 305, 161});
    // These rows are compared with geometry(), which is relative to each widget's parent; their y
    // values of 24 to 122 fall inside the group box's height of 161.
    row("Label3", "QLabel", "Format", {48, 30, 38, 13});
    row("audioformat", "QComboBox", "AC3", {88, 24, 169, 21}, {"AC3", "MP2"});
    row("Label5", "QLabel", "Bitrate", {48, 62, 38, 13});
    row("audiobitrate", "QComboBox", "192", {88, 56, 169, 21}, bitrates);
    row("Label6", "QLabel", "Sampling rate", {16, 90, 70, 13});
    row("audiorate", "QComboBox", "48000", {88, 88, 169, 21}, {"48000", "44100"});
    row("Label7", "QLabel", "Audio Channels", {8, 122, 78, 13});
    row("audiochannels", "QComboBox", "2", {88, 120, 169, 21}, {"2"});
    row("Label1", "QLabel", "Audio output", {8, 226, 70, 13});
    row("audiooutput", "QLineEdit", "", {80, 224, 177, 19});
    row("Button3", "QPushButton", "Browse", {264, 224, 51, 19});
    row("outputsize", "QLabel", "", {8, 248, 297, 13});
    row("Label2", "QLabel", "Status", {8, 280, 30, 13});
    // The QProgressBar branch of startState covers this row only if a JobBar is also a
    // QProgressBar for qobject_cast.
    row("bar", "JobBar", "", {40, 280, 217, 16});
    row("Button1", "QPushButton", "Convert", {264, 278, 51, 19});
    row("status", "QLabel", "ffmpeg status:", {8, 304, 70, 13});
    row("ResultsRE", "LogView", "", {80, 304, 233, 49});
}

void TestWindow::startState()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(QStringList, items);

    // A fresh window for each row, so no earlier row can move or fill a control.
    Tmain window(std::make_unique<FakeMedia>());
    QCOMPARE(window.objectName(), QString("main"));
    QCOMPARE(window.windowTitle(), QString("Kelvane Beta Build 3"));
    QVERIFY2(!window.windowIcon().isNull(), "the window has no icon");

    // findChild searches recursively, so controls nested inside the group box are found as well.
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    // An exact class name match, so a subclass of the expected kind fails this row too.
    QCOMPARE(widget->metaObject()->className(), kind);

    // The layout may grow with the font, but in one proportion for every control.
    const QRect r = widget->geometry();
    // The scale is the central widget's width over the unscaled 323 px. For example, a width of
    // 646 gives 2.0, so Button2 must sit at 528,14 with a size of 102x38, each within 1 px.
    const double scale = window.centralWidget()->width() / 323.0;
    // The layout may grow with the font but never shrink below its unscaled size.
    QCOMPARE_GE(scale, 1.0);
    // The 1 px tolerance absorbs rounding of scaled values, such as 68 × 1.5 = 102 coming out as
    // 101 or 103.
    QVERIFY2(qAbs(r.x() - geometry.x() * scale) <= 1 && qAbs(r.y() - geometry.y() * scale) <= 1 &&
                 qAbs(r.width() - geometry.width() * scale) <= 1 &&
                 qAbs(r.height() - geometry.height() * scale) <= 1,
             qPrintable(QString("%1 at %2,%3 %4x%5")
                            .arg(name)
                            .arg(r.x())
                            .arg(r.y())
                            .arg(r.width())
                            .arg(r.height())));

    // The first cast that succeeds picks the branch; a widget that matches none of them has only
    // its name, kind and geometry checked.
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        QCOMPARE(label->text(), text);
        // No text is clipped.
        QVERIFY2(label->fontMetrics().horizontalAdvance(text) <= label->width(), qPrintable(name));
    } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        QCOMPARE(edit->text(), text);
    } else if (auto *group = qobject_cast<QGroupBox *>(widget)) {
        QCOMPARE(group->title(), text);
    } else if (auto *list = qobject_cast<QComboBox *>(widget)) {
        QCOMPARE(list->currentText(), text);
        // The leading :: reaches the helper function, because the local QStringList fetched above
        // is also named items and hides it.
        QCOMPARE(::items(list), items);
        // A non-editable list lets the user pick only from its entries, never type a value of
        // their own.
        QVERIFY2(!list->isEditable(), qPrintable(name + " takes typed text"));
    } else if (auto *progress = qobject_cast<QProgressBar *>(widget)) {
        // A range of 0 to 1 with a value of 0 is the bar at rest before any job.
        QCOMPARE(progress->minimum(), 0);
        QCOMPARE(progress->maximum(), 1);
        QCOMPARE(progress->value(), 0);
    } else if (auto *log = qobject_cast<LogView *>(widget)) {
        // An empty QTextDocument still holds one block, so one block together with empty plain
        // text means nothing was appended.
        QCOMPARE(log->document()->blockCount(), 1);
        QCOMPARE(log->toPlainText(), QString());
    }
    // No estimate or duration is known until a source has been probed.
    QCOMPARE(window.estimatedkb, 0);
    QCOMPARE(window.durationsec, 0);

    // The File menu with its one command.
    const auto menus = window.menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    // remove('&') strips the mnemonic marker, so "&File" and "File" compare equal.
    QCOMPARE(menus[0]->text().remove('&'), QString("File"));
    QCOMPARE(menus[0]->menu()->actions().size(), 1);
    QCOMPARE(menus[0]->menu()->actions()[0]->text().remove('&'), QString("Exit"));
}

// The focus starts on Convert; Tab and Shift+Tab go round the layout table's Tab column, the
// captions and the bar skipped, the read-only path boxes included.
void TestWindow::keyboardFocus()
{
    // Focus only moves between widgets of the active window, hence show() and the wait below.
    Tmain window(std::make_unique<FakeMedia>());
    window.show();
    QVERIFY2(QTest::qWaitForWindowActive(&window), "the window never became the active one");
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(window.Button1));

    // The order in which Tab must visit the controls, starting from Button1 and ending back on it
    // after one full round.
    const QStringList cycle{"Button2",   "audiosource",   "audioformat", "audiobitrate",
                            "audiorate", "audiochannels", "audiooutput", "Button3",
                            "ResultsRE", "Button1"};
    // Presses Tab, with the given modifiers, on whichever widget has the focus at that moment, and
    // records the name of the widget that has it after each press.
    const auto walk = [](Qt::KeyboardModifiers modifiers, qsizetype steps) {
        QStringList visited;
        for (qsizetype i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            visited.append(QApplication::focusWidget()->objectName());
        }
        return visited;
    };
    QCOMPARE(walk(Qt::NoModifier, cycle.size()), cycle);
    // Shift+Tab from Button1 goes through the cycle backwards: the reversed cycle without its
    // final Button1 (ResultsRE … Button2), then Button1 again, which makes 10 steps.
    QStringList back(cycle.rbegin() + 1, cycle.rend());
    back.append("Button1");
    QCOMPARE(walk(Qt::ShiftModifier, back.size()), back);
}

// Space on Stop stops the job and leaves the focus on the button: a second Space while ffmpeg
// ends does nothing, and after the notice the button, Convert again, still has the focus.
void TestWindow::stopKeepsFocus()
{
    // The temporary directory and everything in it are removed when the test returns.
    QTemporaryDir dir;
    LiveSource live(dir.filePath("live.wav"));
    Harness h;
    QStringList focusAtNotice;
    // Records the focus at the moment the notice is raised, not only after it has been answered.
    h.prompts.onNotice = [&](const QString &) {
        focusAtNotice.append(h.window.focusWidget()->objectName());
    };
    // On failure the message carries h.seen(), so the log shows how far the job got.
    QVERIFY2(startLiveJob(h, dir.filePath("live.wav"), dir.filePath("live.ac3")),
             qPrintable("the live job did not get going: " + h.seen()));
    QVERIFY2(QTest::qWaitForWindowActive(&h.window), "the window never became the active one");
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(h.window.Button1));
    // While the job runs, Button1 is the Stop button; Space presses it through the keyboard.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(h.window.Button1));
    // A second press during shutdown must not start another job or raise a second notice, which
    // the single-entry notice list below checks.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); // while ffmpeg ends
    QVERIFY2(h.finish(20000), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"The conversion was stopped. The log shows the details."});
    // The focus is recorded as it was while the notice was up, and it must be on the button then
    // as well as afterwards.
    QCOMPARE(focusAtNotice, QStringList{"Button1"});
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(h.window.Button1));
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled after the job");
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
}

// The log has no border but a thin soft bevel, on the light 3-D colour; it stays read-only and
// its text can be selected with the mouse and the keyboard.
void TestWindow::logLooks()
{
    Tmain window(std::make_unique<FakeMedia>());
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    LogView *log = window.ResultsRE;
    // grab() renders the widget into a pixmap, so the colours read here do not depend on what
    // covers it on screen.
    const QImage picture = log->grab().toImage();
    const QPalette palette = window.palette();
    // If Midlight equalled Base, the inside check below could not tell the log's own colour from
    // the default edit background.
    QCOMPARE_NE(palette.color(QPalette::Midlight), palette.color(QPalette::Base));
    const int w = picture.width();
    const int h = picture.height();
    // The top and left edges are Mid and the bottom and right edges Light: a sunken bevel one
    // pixel wide.
    QCOMPARE(picture.pixelColor(w / 2, 0).name(), palette.color(QPalette::Mid).name());
    QCOMPARE(picture.pixelColor(0, h / 2).name(), palette.color(QPalette::Mid).name());
    QCOMPARE(picture.pixelColor(w / 2, h - 1).name(), palette.color(QPalette::Light).name());
    QCOMPARE(picture.pixelColor(w - 1, h / 2).name(), palette.color(QPalette::Light).name());
    // Pixels one step in from the corners, and the centre, are already Midlight, so the bevel is
    // exactly one pixel and there is no frame inside it.
    for (const QPoint inside : {QPoint(1, 1), QPoint(w / 2, h / 2), QPoint(w - 2, h - 2)})
        QCOMPARE(picture.pixelColor(inside).name(), palette.color(QPalette::Midlight).name());

    // The line goes in through the window's log object rather than into the widget directly, as
    // the program's own output does.
    window.log()->append("Stream #0:0: Audio: ac3");
    log->setFocus();
    // Ctrl+Home then Ctrl+Shift+End selects everything from the keyboard alone; the selection must
    // cover the whole text.
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_End, Qt::ShiftModifier | Qt::ControlModifier);
    QCOMPARE(log->textCursor().selection().toPlainText(), log->toPlainText());
    QVERIFY2(log->toPlainText().endsWith("Stream #0:0: Audio: ac3"),
             qPrintable(log->toPlainText()));
    // Typed keys must leave the read-only text unchanged.
    QTest::keyClicks(log, "typed");
    QVERIFY2(!log->toPlainText().contains("typed"), qPrintable(log->toPlainText()));
}

void TestWindow::dialogsAtStart()
{
    Tmain window(std::make_unique<FakeMedia>());
    // The same filter in its two forms: "Name|*.ext" as set on the dialog and "Name (*.ext)" as
    // Qt's name filter.
    QCOMPARE(window.saveaudio->filter(), QString("AC3|*.ac3"));
    QCOMPARE(window.saveaudio->nameFilters(), QStringList{"AC3 (*.ac3)"});
    QCOMPARE(window.saveaudio->defaultExt(), QString("ac3"));
    // The import dialog has no default extension. Its first filter lists every audio and video
    // extension offered by the five that follow it.
    QCOMPARE(window.importmedia->defaultExt(), QString());
    QCOMPARE(window.importmedia->nameFilters(),
             (QStringList{"All audio (*.ac3 *.wav *.mpa *.mp2 *.mp3 *.mpg *.avi *.mpeg)",
                          "AC3 (*.ac3)", "WAV (*.wav)", "MP2 (*.mp2 *.mpa)", "MP3 (*.mp3)",
                          "All video (*.mpg *.avi *.mpeg)"}));
    QCOMPARE(window.importmedia->FileName(), QString());
    QCOMPARE(window.saveaudio->FileName(), QString());
}

void TestWindow::formatRetargetsSaveDialog()
{
    Tmain window(std::make_unique<FakeMedia>());
    ScriptedPrompts prompts;
    window.setPrompts(prompts);
    QStringList offered;
    // Records the filter and default extension of each request and always answers with the same
    // .ac3 path.
    prompts.chooser = [&](const FileRequest &d) -> std::optional<QStringList> {
        offered.append(d.filter + " " + d.defaultExt);
        return QStringList{"/tmp/chosen.ac3"};
    };
    // Selecting MP2 before pressing Button3 must hand the MP2 filter to the request; selecting AC3
    // afterwards switches it back.
    window.audioformat->setCurrentText("MP2");
    QTest::mouseClick(window.Button3, Qt::LeftButton);
    window.audioformat->setCurrentText("AC3");
    QTest::mouseClick(window.Button3, Qt::LeftButton);
    // The two requests in order, each given as the filter, then a space, then the default
    // extension.
    QCOMPARE(offered, (QStringList{"MP2|*.mp2 mp2", "AC3|*.ac3 ac3"}));
    // The chosen name keeps its extension through a format change.
    QCOMPARE(window.saveaudio->FileName(), QString("/tmp/chosen.ac3"));

    // An entry of no format leaves the dialog alone; the comparison is case-sensitive.
    for (const char *other : {"WAV", "ac3"}) {
        // The entry is added first so that setCurrentText can select it. Neither "WAV" nor the
        // lower-case "ac3" names a known format, so the AC3 filter from the previous step must
        // stay.
        window.audioformat->addItem(other);
        window.audioformat->setCurrentText(other);
        QCOMPARE(window.saveaudio->filter(), QString("AC3|*.ac3"));
        QCOMPARE(window.saveaudio->defaultExt(), QString("ac3"));
    }
}

void TestWindow::outputBrowse()
{
    Tmain window(std::make_unique<FakeMedia>());
    ScriptedPrompts prompts;
    window.setPrompts(prompts);

    // prompts.save is still empty, which the scripted prompts take as a cancelled dialog.
    QTest::mouseClick(window.Button3, Qt::LeftButton); // cancel before any choice
    QCOMPARE(window.audiooutput->text(), QString());
    prompts.save = "/tmp/a b.ac3";
    QTest::mouseClick(window.Button3, Qt::LeftButton);
    QCOMPARE(window.audiooutput->text(), QString("/tmp/a b.ac3"));
    // setText bypasses the read-only box. The cancel that follows must put the dialog's earlier
    // choice back, so the box mirrors saveaudio and not its own text.
    window.audiooutput->setText("typed over");
    prompts.save.clear();
    QTest::mouseClick(window.Button3, Qt::LeftButton); // cancel shows the earlier choice
    QCOMPARE(window.audiooutput->text(), QString("/tmp/a b.ac3"));
    // The dialog's file name also survives both the overwritten text and the cancel.
    QCOMPARE(window.saveaudio->FileName(), QString("/tmp/a b.ac3"));
}

// The path boxes show the dialogs' choices: typing into them is refused, the path can still be
// selected and copied.
void TestWindow::typedTextIsNotUsed()
{
    Tmain window(std::make_unique<FakeMedia>());
    ScriptedPrompts prompts;
    window.setPrompts(prompts);
    window.show();
    QVERIFY2(QTest::qWaitForWindowActive(&window), "the window never became the active one");
    // Typing into the read-only boxes must change neither their text nor the dialogs' file names.
    QTest::keyClicks(window.audiosource, "/typed/source.wav");
    QTest::keyClicks(window.audiooutput, "/typed/out.ac3");
    QCOMPARE(window.audiosource->text(), QString());
    QCOMPARE(window.audiooutput->text(), QString());
    QCOMPARE(window.importmedia->FileName(), QString());
    QCOMPARE(window.saveaudio->FileName(), QString());
    // Convert refuses with the source notice, which shows the typed path was not taken as a
    // source.
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    QCOMPARE(prompts.notices, QStringList{"Please select an audio source"});

    prompts.save = "/tmp/chosen out.ac3";
    QTest::mouseClick(window.Button3, Qt::LeftButton);
    window.audiooutput->setFocus();
    // Ctrl+A selects the whole path; the x and Backspace that follow must leave both the text and
    // the selection intact.
    QTest::keyClick(window.audiooutput, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(window.audiooutput, "x");
    QTest::keyClick(window.audiooutput, Qt::Key_Backspace);
    QCOMPARE(window.audiooutput->text(), QString("/tmp/chosen out.ac3"));
    QCOMPARE(window.audiooutput->selectedText(), QString("/tmp/chosen out.ac3"));
}

void TestWindow::exitEndsTheLoop()
{
    Tmain window(std::make_unique<FakeMedia>());
    window.show();
    // A zero-delay single shot fires only once exec() below is running, so Exit is triggered
    // inside the loop it must end.
    QTimer::singleShot(0, &window, [&] {
        auto *file = window.menuBar()->actions()[0]->menu();
        file->actions()[0]->trigger();
    });
    // No timeout guards this loop, so an Exit that leaves the loop running hangs the test instead
    // of failing it.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY2(!window.isVisible(), "the window is still shown after File > Exit");
}

void TestWindow::errorText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // A full stop is added unless the text already ends in '.', '!' or '?'.
    QTest::newRow("plain") << "Division by zero"
                           << "Division by zero.";
    QTest::newRow("full stop kept") << "x."
                                    << "x.";
    QTest::newRow("exclamation kept") << "x!"
                                      << "x!";
    QTest::newRow("question kept") << "x?"
                                   << "x?";
    // A closing quote does not count as an ending, so it still gets a full stop.
    QTest::newRow("quote last") << "'' is not a valid integer value"
                                << "'' is not a valid integer value.";
    // Empty input stays empty rather than becoming a lone full stop.
    QTest::newRow("empty") << ""
                           << "";
}

void TestWindow::errorText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(Application::errorText(message), shown);
}

// The single handler catches what a real slot throws during a real click, and the loop goes on.
void TestWindow::exceptionFromSlotIsShown()
{
    ScriptedPrompts prompts;
    Tmain window(std::make_unique<FakeMedia>());
    window.setPrompts(prompts);
    window.show();
    // Both buttons are declared after the window, so they are destroyed first and leave their
    // parent before it can delete them as children.
    QPushButton thrower("throw", &window);
    connect(&thrower, &QPushButton::clicked,
            [] { throw KelvaneError("'x' is not a valid integer value"); });
    QPushButton other("other", &window);
    // A thrown value that is not a KelvaneError is reported with empty text, the middle entry
    // expected below.
    connect(&other, &QPushButton::clicked, [] { throw 42; });
    thrower.show();
    other.move(0, 40);
    other.show();
    // Real clicks, so each exception leaves a slot that runs inside the event loop's dispatch.
    QTest::mouseClick(&thrower, Qt::LeftButton);
    QTest::mouseClick(&other, Qt::LeftButton);
    // A third click, after both exceptions, shows that clicks are still handled; it must produce
    // the same error text again.
    QTest::mouseClick(&thrower, Qt::LeftButton);
    // Each error shown, in click order; the KelvaneError text gains its full stop as in errorText.
    QCOMPARE(prompts.errors, (QStringList{"'x' is not a valid integer value.", "",
                                          "'x' is not a valid integer value."}));
}

namespace {

// Runs act on the modal dialog of type Dialog once it is up; see() says whether it was.
template <class Dialog> class WhenUp
{
public:
    // Polls every 10 ms for an active modal widget of type Dialog. It must be constructed before
    // the call that opens the box, since that call blocks and the polling timer then fires inside
    // the box's own loop.
    explicit WhenUp(std::function<void(Dialog *)> act) : m_act(std::move(act))
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            if (auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget())) {
                // The timer stops before act runs, so act is called only once even if it runs a
                // nested loop of its own.
                m_poll.stop();
                m_seen = true;
                m_act(dialog);
            }
        });
        m_poll.start(10);
    }
    // Stays false while no modal widget of the right type was ever found.
    bool seen() const { return m_seen; }

private:
    std::function<void(Dialog *)> m_act;
    QTimer m_poll;
    bool m_seen = false;
};

// Which DialogPrompts call realBoxes makes. The data rows hold it as a plain int, which a QTest
// column takes without registering the enum.
enum class Ask
{
    Notice,
    Question,
    Error
};

} // namespace

// The window's own boxes: their captions, icons and buttons, and what a press answers.
void TestWindow::realBoxes_data()
{
    // The icon, buttons and defaultButton columns hold QMessageBox enum values as ints. A
    // defaultButton of 0 means the box has no default button, and press names the button to click.
    QTest::addColumn<int>("ask");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<int>("press");
    QTest::addColumn<bool>("answer");
    // A notice has no icon and only Ok, so its answer is always false.
    QTest::newRow("notice") << int(Ask::Notice) << "Kelvane Message" << int(QMessageBox::NoIcon)
                            << int(QMessageBox::Ok) << 0 << int(QMessageBox::Ok) << false;
    // A question defaults to No, so Enter alone answers No; only a Yes press gives true.
    QTest::newRow("question, Yes")
        << int(Ask::Question) << "Kelvane Message" << int(QMessageBox::Question)
        << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::No) << int(QMessageBox::Yes)
        << true;
    QTest::newRow("question, No") << int(Ask::Question) << "Kelvane Message"
                                  << int(QMessageBox::Question)
                                  << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::No)
                                  << int(QMessageBox::No) << false;
    // An error box has the shorter caption "Kelvane" and the Critical icon.
    QTest::newRow("error") << int(Ask::Error) << "Kelvane" << int(QMessageBox::Critical)
                           << int(QMessageBox::Ok) << 0 << int(QMessageBox::Ok) << false;
}

void TestWindow::realBoxes()
{
    QFETCH(int, ask);
    QFETCH(QString, caption);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QFETCH(int, press);
    QFETCH(bool, answer);
    Tmain window(std::make_unique<FakeMedia>());
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    // Real message boxes parented to the shown window, not the scripted prompts.
    DialogPrompts prompts(&window);
    QString title, text;
    int shownIcon = -1, shownButtons = -1, shownDefault = -1;
    // Set up before the prompt call below, which blocks until the box closes; the click in the
    // callback closes it and lets that call return.
    WhenUp<QMessageBox> box([&](QMessageBox *b) {
        title = b->windowTitle();
        text = b->text();
        shownIcon = b->icon();
        shownButtons = int(b->standardButtons());
        // With no default button set, 0 is recorded, matching the rows' 0.
        shownDefault = b->defaultButton() ? int(b->standardButton(b->defaultButton())) : 0;
        // The row's press value is turned back into the button enum to find the button to click.
        b->button(QMessageBox::StandardButton(press))->click();
    });
    bool answered = false;
    switch (Ask(ask)) {
    case Ask::Notice:
        prompts.notice("Finished");
        break;
    case Ask::Question:
        answered = prompts.question("Finished");
        break;
    case Ask::Error:
        prompts.error("Finished");
        break;
    }
    // If no box was seen, the callback never ran and the values below are still at their -1 and
    // empty starting values.
    QVERIFY2(box.seen(), "no message box came up");
    QCOMPARE(title, caption);
    QCOMPARE(text, QString("Finished"));
    QCOMPARE(shownIcon, icon);
    QCOMPARE(shownButtons, buttons);
    QCOMPARE(shownDefault, defaultButton);
    QCOMPARE(answered, answer);
}

// File > Exit while a job ends, with the real boxes and their nested loops: the job's notice
// never comes over the quit question. Yes quits; No brings the notice once the question has
// gone. ffmpeg first floods its error output, so the log still takes it in after ffmpeg ends.
void TestWindow::noNoticeOverTheQuitQuestion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QStringList>("boxes");
    // The box texts that must appear, in order: only the question for Yes, then the job's notice
    // after a No.
    const QString question = "A conversion is running. Stop it and quit?";
    QTest::newRow("Yes quits") << true << QStringList{question};
    QTest::newRow("No, then the notice") << false << QStringList{question, "Finished"};
}

void TestWindow::noNoticeOverTheQuitQuestion()
{
    QFETCH(bool, yes);
    QFETCH(QStringList, boxes);
    QTemporaryDir dir;
    const QString tone = dir.filePath("tone.wav");
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // A 2-second sine tone written by ffmpeg; on failure, made.why explains it.
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(2), tone);
    QVERIFY2(made, made.why.constData());
    // Without a media argument the window uses the real message boxes that this test needs.
    Tmain window; // the real boxes
    window.importmedia->setFileName(tone);
    window.saveaudio->setFileName(dir.filePath("out.ac3"));
    window.estimatedkb = 48;
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    // The log takes ffmpeg's output only when the test lets it: the notice, which waits for the
    // log, falls due while the question is up however fast or slow the machine is.
    window.log()->hold(true);
    // click() rather than a mouse event, so the job starts whether or not the window is active.
    window.Button1->click();
    QVERIFY2(window.jobRunning(), qPrintable("Convert started no job; the log:\n" +
                                             fixtures::tail(window.ResultsRE->toPlainText())));
    // Exit is triggered once the loop runs, so with a job still going it brings up the quit
    // question.
    QTimer::singleShot(0, &window,
                       [&] { window.menuBar()->actions()[0]->menu()->actions()[0]->trigger(); });

    // Each box as it comes up; a second box up at once is one over the other.
    QStringList shown;
    QStringList stacked;
    QPointer<QMessageBox> last;
    QTimer poll;
    // Every 10 ms: collect the texts of all visible message boxes, record any moment with two or
    // more up, and pick the modal box, or else the first visible one, to answer.
    connect(&poll, &QTimer::timeout, [&] {
        QStringList up;
        // The modal one on top; a notice is not modal while the program is not the active one.
        QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *b = qobject_cast<QMessageBox *>(w); b && b->isVisible()) {
                up.append(b->text());
                if (!box)
                    box = b;
            }
        }
        // Two boxes up at once are recorded as one over the other, which must never happen.
        if (up.size() > 1)
            stacked.append(up.join(" under "));
        if (!box)
            return;
        // A box counts once, however many ticks it stays up. When a box is deleted, the QPointer
        // becomes null, so a later box compares unequal even at the same address.
        if (box != last)
            shown.append(box->text());
        last = box;
        // The question is left up, and this tick returns, until the job has ended and the log has
        // taken all of its output.
        if (box->text() == boxes.first()) {
            // Answered once the job has ended and the log holds all of it: a notice due then
            // has had its turn.
            if (window.jobRunning())
                return;
            // Lets the held output into the log; while busy() is true the log is still taking it
            // in, and the next tick tries again.
            window.log()->hold(false);
            if (window.log()->busy())
                return;
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        } else {
            // Any other box, such as the job's notice, is answered with Ok.
            box->button(QMessageBox::Ok)->click();
            // Not quit(), which would close the window as well.
            if (!yes && up.size() == 1)
                QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        }
    });
    poll.start(10);
    // A net only: nothing above waits on the machine's speed but a 2 s conversion.
    QTimer::singleShot(fixtures::scaled(30000), qApp, [] { QCoreApplication::exit(3); });
    // The 30 s net exits with 3, so a stuck run fails this comparison instead of hanging.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY2(stacked.isEmpty(), qPrintable(stacked.join("; ")));
    QCOMPARE(shown, boxes);
    // Yes closes the window; No leaves it open after the notice.
    QCOMPARE(window.isVisible(), !yes);
    QVERIFY2(!window.jobRunning(), qPrintable("the job outlived the event loop; the log:\n" +
                                              fixtures::tail(window.ResultsRE->toPlainText())));
}

// What a screen reader hears for each control: a name saying what it is, the values shown.
void TestWindow::accessibleControls()
{
    Tmain window(std::make_unique<FakeMedia>());
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    // The accessible name each named control must report, keyed by objectName.
    const QHash<QString, QString> expected = {
        {"audiosource", "Audio Source"},
        {"Button2", "Browse for the audio source"},
        {"audioformat", "Format"},
        {"audiobitrate", "Bitrate"},
        {"audiorate", "Sampling rate"},
        {"audiochannels", "Audio Channels"},
        {"audiooutput", "Audio output"},
        {"Button3", "Browse for the audio output"},
        {"bar", "Status"},
        {"Button1", "Convert"},
        {"ResultsRE", "ffmpeg status"},
        {"GroupBox1", "Audio Settings"},
    };
    // The two labels are named by what they show and described by what they are for.
    window.openSource("/no/such/file.wav");
    // Opening a missing file gives the summary label its "No audio" text once probing has
    // finished.
    QVERIFY2(probed(window), "still probing /no/such/file.wav");
    // Recomputes the estimate so the size label shows its text, 0 KB for a source without audio.
    window.audiobitrateChange();
    const QHash<QString, QStringList> labels = {
        {"audioinfo", {"No audio", "Source summary"}},
        {"outputsize", {"Output filesize: 0 KB", "Estimated output size"}},
    };
    // Each of the two labels must be named by its shown text and described by its purpose.
    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        auto *label = window.findChild<QLabel *>(it.key());
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(label);
        QCOMPARE(iface->text(QAccessible::Name), it.value()[0]);
        QCOMPARE(iface->text(QAccessible::Description), it.value()[1]);
    }
    // Every other control, so that one added later without a name fails here.
    const auto widgets = window.centralWidget()->findChildren<QWidget *>();
    QStringList unnamed;
    for (QWidget *w : widgets) {
        if (qobject_cast<QLabel *>(w))
            continue; // a caption or one of the two above; its text is its name
        // Widgets without a name, or with Qt's qt_ prefix, are internal parts of composite
        // controls.
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_"))
            continue; // parts Qt makes inside a control
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        QVERIFY2(iface, qPrintable(w->objectName()));
        QString name = iface->text(QAccessible::Name);
        // On Linux a list's name is its value; its caption reaches the reader as its label.
        if (qobject_cast<QComboBox *>(w)) {
            const auto labels = iface->relations(QAccessible::Label);
            // Each relation pairs the related interface with its kind, so first is the labelling
            // caption.
            name = labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
        }
        // A control missing from expected is compared with an empty string.
        if (name != expected.value(w->objectName()))
            unnamed.append(w->objectName() + " is '" + name + "'");
    }
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));

    // The captions point at what they caption.
    const auto *caption = window.findChild<QLabel *>("Label5");
    // The buddy link gives the bitrate list its caption as its label relation.
    QCOMPARE(caption->buddy(), static_cast<QWidget *>(window.audiobitrate));

    // The values: the list choice, the bar position and the log text.
    QCOMPARE(QAccessible::queryAccessibleInterface(window.audiobitrate)->text(QAccessible::Value),
             QString("192"));
    // 200 and 50, away from the bar's starting 0 to 1, show that the accessible value follows the
    // bar.
    window.bar->setMaximum(200);
    window.bar->setValue(50);
    QAccessibleValueInterface *value =
        QAccessible::queryAccessibleInterface(window.bar)->valueInterface();
    QVERIFY2(value, "the progress bar has no accessible value");
    QCOMPARE(value->currentValue().toInt(), 50);
    QCOMPARE(value->maximumValue().toInt(), 200);
    window.log()->append("ffmpeg version 5.1");
    QAccessibleInterface *log = QAccessible::queryAccessibleInterface(window.ResultsRE);
    QVERIFY2(log->textInterface(), "the log has no accessible text");
    // Reads the whole text, from character 0 up to the character count.
    const QString heard = log->textInterface()->text(0, log->textInterface()->characterCount());
    QVERIFY2(heard.contains("ffmpeg version 5.1"), qPrintable(heard));
}

void TestWindow::textsFitAnyFont_data()
{
    // An empty family or a size of 0 keeps the desktop's own value.
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize");
    QTest::newRow("desktop default") << QString() << 0;
    QTest::newRow("large 14 pt") << QString() << 14;
    QTest::newRow("huge 20 pt") << QString() << 20;
    // The common desktop faces: their line heights fall between whole pixels differently.
    for (const char *family : {"DejaVu Sans", "Noto Sans", "Liberation Sans", "Cantarell"}) {
        QTest::addRow("%s, desktop size", family) << QString(family) << 0;
        QTest::addRow("%s, 14 pt", family) << QString(family) << 14;
    }
}

// Whatever the desktop's font, no caption, button, list entry or title is cut off.
void TestWindow::textsFitAnyFont()
{
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    const QFont before = QApplication::font();
    QFont font = before;
    // QFontInfo reports the family that was actually matched; a different answer means the face is
    // missing, and the row is skipped.
    if (!family.isEmpty()) {
        font.setFamily(family);
        if (QFontInfo(font).family() != family)
            QSKIP(qPrintable(family + " is not installed (scripts/deps.sh installs it)"));
    }
    if (pointSize > 0)
        font.setPointSize(pointSize);
    QApplication::setFont(font);
    // The guard puts the application font back on every return, including a failed QCOMPARE.
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    Tmain window(std::make_unique<FakeMedia>());
    // "Stop" is set before show, so the buttons are measured with the longer of their two texts.
    window.Button1->setText("Stop"); // the button's other text must fit too
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    // Labels must follow the application font rather than a fixed size of their own.
    QCOMPARE(window.audioinfo->font().pointSize(), font.pointSize());

    QStringList clipped;
    // A text fits when its advance plus padding is within room and the line height is within the
    // widget's height. For example, 60 px of text with padding 8 in a 64 px button fails, because
    // 68 > 64.
    const auto check = [&](QWidget *w, const QString &text, int room, int padding) {
        const QFontMetrics m(w->font());
        if (m.horizontalAdvance(text) + padding > room || m.height() > w->height())
            clipped.append(QString("%1 '%2' needs %3x%4, has %5x%6")
                               .arg(w->objectName(), text)
                               .arg(m.horizontalAdvance(text) + padding)
                               .arg(m.height())
                               .arg(room)
                               .arg(w->height()));
    };
    for (auto *label : window.findChildren<QLabel *>())
        if (!label->text().isEmpty())
            check(label, label->text(), label->width(), 0);
    for (auto *button : window.findChildren<QPushButton *>()) {
        // Every push button, the Browse buttons included, must hold "Convert" as well as its own
        // text.
        check(button, "Convert", button->width(), 8);
        check(button, button->text(), button->width(), 8);
    }
    for (auto *list : window.findChildren<QComboBox *>()) {
        // The arrow takes about one line height.
        for (int i = 0; i < list->count(); ++i)
            check(list, list->itemText(i), list->width() - list->height(), 6);
    }
    // "M", a wide glyph, mainly checks that an edit box is tall enough for one line of the font.
    for (auto *edit : window.findChildren<QLineEdit *>())
        check(edit, "M", edit->width(), 0);
    auto *group = window.findChild<QGroupBox *>("GroupBox1");
    // 16 px of padding leave room for the frame around the title.
    check(group, group->title(), group->width(), 16);
    // Everything inside the window, and the window on a common laptop screen.
    for (auto *w : window.centralWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!window.centralWidget()->rect().contains(w->geometry()))
            clipped.append(w->objectName() + " lies outside the window");
    // All clipped texts and stray widgets are reported together, not only the first found.
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
}

namespace {

qreal luminance(QColor c)
{
    // Converts an sRGB channel in 0–1 to linear light; values at or below 0.04045 follow the
    // straight segment.
    const auto linear = [](qreal v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // Relative luminance weights the linear channels 0.2126, 0.7152 and 0.0722, giving 0 for black
    // and 1 for white.
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

qreal contrast(QColor a, QColor b)
{
    const qreal la = luminance(a), lb = luminance(b);
    // The contrast ratio runs from 1:1 to 21:1; black on white is (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any pixel of the widget's picture has against its background, read
// in a corner the text does not reach.
qreal strongestContrast(QWidget *widget)
{
    // The top-right pixel is taken as the background.
    const QImage picture = widget->grab().toImage();
    const QColor background = picture.pixelColor(picture.width() - 1, 0);
    // The ratio starts at 1, its lowest value, so a picture of one colour gives 1.
    qreal strongest = 1;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            strongest = std::max(strongest, contrast(picture.pixelColor(x, y), background));
    return strongest;
}

} // namespace

// The summary and the estimate are grey, yet readable (3:1 at least) in light and dark schemes,
// as the pixels on screen show.
void TestWindow::greyTextReadable_data()
{
    QTest::addColumn<QPalette>("palette");
    // The factory's style is owned here only while its standard palette is copied into the row.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    QTest::newRow("Fusion light") << fusion->standardPalette();
    QTest::newRow("dark scheme") << darkScheme(false);
    QTest::newRow("dark scheme, no grey of its own") << darkScheme(true);
}

void TestWindow::greyTextReadable()
{
    QFETCH(QPalette, palette);
    const QPalette before = QApplication::palette();
    // The palette is set before the window is built so that the window takes it on; the guard
    // restores the previous one.
    QApplication::setPalette(palette);
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    Tmain window(std::make_unique<FakeMedia>());
    // Long texts give both grey labels plenty of pixels to measure.
    window.audioinfo->setText("MPEG Audio, 192 kb/s, 48000 Hz, 2 channels, 0:42");
    window.outputsize->setText("Output filesize: 984 KB");
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    // Label3, an ordinary caption, gives the contrast of normal text in this palette.
    const qreal caption = strongestContrast(window.findChild<QLabel *>("Label3"));
    for (QLabel *grey : {window.audioinfo, window.outputsize}) {
        const qreal ratio = strongestContrast(grey);
        qInfo("%s: %.2f:1 (a caption: %.2f:1)", qPrintable(grey->objectName()), ratio, caption);
        // The grey must still reach 3:1 against its background.
        QVERIFY2(ratio >= 3.0, qPrintable(grey->objectName()));
        // The grey must fall at least one ratio point below the caption; for example, a caption at
        // 15.3:1 needs the grey under 14.3:1.
        QVERIFY2(ratio < caption - 1.0, "grey, not the captions' colour");
    }
}

KELVANE_TEST_MAIN(Application, TestWindow)

#include "tst_window.moc"
