#include "application.h"
#include "fakemedia.h"
#include "mediainfo.h"
#include "testmain.h"
#include "unit1.h"

#include <QFile>
#include <QGroupBox>
#include <QMenuBar>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

namespace {

// The image plugins mapped into this process, one path a line.
QByteArray imagePlugins()
{
    QFile maps("/proc/self/maps");
    QByteArray found;
    if (!maps.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (line.contains("/imageformats/") && !found.contains(path))
            found += path + '\n';
    }
    return found;
}

bool imagePluginLoaded()
{
    return !imagePlugins().isEmpty();
}

} // namespace

// What the program reads before its window first shows: its own small icons, and no image
// plugin. Runs in its own process, as plugins once loaded stay.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void nothingButWhatTheWindowShows();
};

void TestStartup::nothingButWhatTheWindowShows()
{
    QVERIFY2(!imagePluginLoaded(),
             qPrintable("loaded before the window was made:\n" + imagePlugins()));
    Tmain window(std::make_unique<FakeMedia>());
    QVERIFY2(!imagePluginLoaded(),
             qPrintable("loaded before the window was shown:\n" + imagePlugins()));
    window.show();
    QVERIFY2(QTest::qWaitForWindowExposed(&window), "the window was never exposed");
    const QImage painted = window.grab().toImage();
    QVERIFY2(!imagePluginLoaded(), qPrintable("loaded for the first paint:\n" + imagePlugins()));

    // The icon a title bar and a window list draw, in the sizes they draw it at.
    const QIcon icon = QApplication::windowIcon();
    QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}}));
    QCOMPARE(icon.pixmap(32).toImage().pixelColor(16, 16).alpha(), 255);

    // The menu bar's overflow button still gets its icon, once it is drawn.
    const auto *more = window.menuBar()->findChild<QToolButton *>();
    QVERIFY2(more, "the menu bar has no overflow button");
    const QPixmap drawn = more->icon().pixmap(16);
    QVERIFY2(!drawn.isNull(), "the overflow button's icon draws nothing at 16 pixels");
    const auto *style = qobject_cast<QProxyStyle *>(QApplication::style());
    QVERIFY2(style,
             qPrintable("the application's style is no proxy: " + QApplication::style()->name()));
    QCOMPARE(drawn.toImage(), style->baseStyle()
                                  ->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton)
                                  .pixmap(16)
                                  .toImage());

    // The group box's frame, drawn from its picture read as PNG, is the one Fusion draws.
    auto *group = window.findChild<QGroupBox *>("GroupBox1");
    QCOMPARE(style->baseStyle()->name(), QString("fusion"));
    const QImage ours = group->grab().toImage();
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("fusion"));
    group->setStyle(fusion.get());
    QCOMPARE(group->grab().toImage(), ours);
    QVERIFY2(imagePluginLoaded(), "Fusion drew its frame with no image plugin"); // for comparison
    QVERIFY2(!painted.isNull(), "the window's first paint gave no picture");
}

KELVANE_TEST_MAIN(Application, TestStartup)

#include "tst_startup.moc"
