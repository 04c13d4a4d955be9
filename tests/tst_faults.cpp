// Jobs that go wrong, with the real ffmpeg and real files. Each must end with a clear log and
// notice, the flag down, the window ready for the next job, no ffmpeg left running and no
// file of the user's changed but the chosen output.
#include "application.h"
#include "fixtures.h"
#include "harness.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTemporaryDir>

#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Every file under dir with a checksum of its content.
QMap<QString, QByteArray> contents(const QString &dir)
{
    // Maps each path to the SHA-256 of its content, so two snapshots compare equal only when the
    // same paths hold the same bytes; QMap keeps them sorted by path, so QCOMPARE shows the
    // difference in a stable order.
    QMap<QString, QByteArray> files;
    // Hidden and System are included so dot-files, such as a leftover ".kelvane-part-" file, and
    // special files appear in the snapshot too.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // A file that cannot be opened still gets an entry, with a marker in place of a hash, so
        // its appearing or vanishing still changes the comparison.
        if (f.open(QIODevice::ReadOnly))
            files.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
        else
            files.insert(path, "unreadable"); // a FIFO, for one
    }
    return files;
}

// The state every job must end in, whatever went wrong.
void checkSettled(Harness &h, const QString &output)
{
    // The QVERIFY2 and QCOMPARE macros return from this helper, not from the caller, so a failure
    // skips only the rest of these checks; the test is still marked failed, but the calling test
    // function runs on.
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    QVERIFY2(!converting, "the converting flag is still set");
    QCOMPARE(h.window.Button1->text(), QString("Convert"));
    QVERIFY2(h.window.Button1->isEnabled(), "Convert stays disabled");
    QCOMPARE(h.window.bar->value(), 0);
    // A still-running ffmpeg is found by the output path on its command line; encoderFor only
    // supplies its process number for the message.
    QVERIFY2(!ffmpegRunningWith(output),
             qPrintable(QString("ffmpeg %1 still writes %2").arg(encoderFor(output)).arg(output)));
}

} // namespace

// initTestCase runs before every other slot and makes the 5 s tone in m_dir. m_dir lives for the
// whole run, so the later tests share that tone and create their live-source paths there.
class TestFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void badSource_data();
    void badSource();
    void outputFolderNotWritable();
    void outputIsTheSource_data();
    void outputIsTheSource();
    void ffmpegKilledFromOutside();
    void oddPaths();
    void exitWhileTheOutputsMountHangs();
    void outputIsTheSourceThroughACaseInsensitiveMount();
    void outputAnotherWindowWrites();

private:
    // Holds the shared tone and the live-source paths. Tests that compare folder snapshots make
    // their own QTemporaryDir, so these files never appear in a snapshot.
    QTemporaryDir m_dir;
    QString m_wav;
};

// Qt runs no test function if initTestCase fails, so a missing ffmpeg stops the run here, once.
void TestFaults::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_wav = m_dir.filePath("tone.wav");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(5), m_wav);
    QVERIFY2(made, made.why.constData());
}

void TestFaults::badSource_data()
{
    // Each row gives the source's file name, the bytes to write and the one notice the job must
    // end with.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QString>("notice");
    // The three sources ffmpeg cannot read share this notice, built from its exit code 1.
    const QString failed =
        "Conversion failed: ffmpeg exited with code 1. The log shows the details.";
    QFile wav(m_wav);
    // The tone is opened only so the truncated row can take its first bytes.
    QVERIFY2(wav.open(QIODevice::ReadOnly), qPrintable(m_wav + ": " + wav.errorString()));
    QTest::newRow("nonexistent") << "gone.wav" << QByteArray() << failed;
    // QByteArray("") is empty but not null, so this row writes a zero-byte file. The row above
    // uses a default-constructed, null array and gets no file at all.
    QTest::newRow("zero bytes") << "empty.wav" << QByteArray("") << failed;
    QTest::newRow("not media") << "notes.mp3" << QByteArray("shopping list\nmilk\n") << failed;
    // A cut-off file is encoded as far as it goes.
    QTest::newRow("truncated") << "cut.wav" << wav.read(200000) << "Finished";
}

void TestFaults::badSource()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, notice);
    QTemporaryDir dir;
    const QString source = dir.filePath(name);
    // Only a null content skips the write, giving the nonexistent case; every other row creates
    // the file, even with no bytes.
    if (!content.isNull()) {
        QFile f(source);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(source + ": " + f.errorString()));
        f.write(content);
    }
    const QString output = dir.filePath("out.ac3");
    // The snapshot is taken after the source is written and before the window runs, so the final
    // comparison sees only what the job did.
    const auto before = contents(dir.path());

    Harness h;
    h.chooseSource(source);
    // No row may raise an error prompt on choosing the source. Only the probe line differs: the
    // truncated WAV is still described as PCM, and the others show "No audio".
    QCOMPARE(h.prompts.errors, QStringList());
    if (notice == "Finished")
        QVERIFY2(h.window.audioinfo->text().startsWith("PCM 48000rate 2channels"),
                 qPrintable(h.window.audioinfo->text()));
    else
        QCOMPARE(h.window.audioinfo->text(), QString("No audio"));
    h.chooseOutput(output);
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{notice});
    checkSettled(h, output);
    if (notice == "Finished") {
        QCOMPARE(fixtures::probeValue(output, "codec_name"), QString("ac3"));
        // The truncated row must give a real but short encode; a duration outside 0.5 to 2 s means
        // the cut was ignored or too little was encoded.
        const double seconds = fixtures::probeValue(output, "duration").toDouble();
        QVERIFY2(seconds > 0.5 && seconds < 2, qPrintable(QString::number(seconds)));
    } else {
        // A failed job's log must end with the exit-code line, and the job must remove whatever
        // output ffmpeg began.
        QVERIFY2(h.log().endsWith("\nffmpeg exited with code 1"),
                 qPrintable(fixtures::tail(h.log())));
        QVERIFY2(!QFile::exists(output), qPrintable(QString("a failed job left %1 (%2 bytes)")
                                                        .arg(output)
                                                        .arg(QFileInfo(output).size())));
    }
    // The output is dropped from the later snapshot because a finished job may create it; every
    // other file, the source included, must match byte for byte.
    auto after = contents(dir.path());
    after.remove(output);
    QCOMPARE(after, before);
}

void TestFaults::outputFolderNotWritable()
{
    // Not even root may create files in /proc.
    const QString output = "/proc/kelvane-test-output.ac3";
    Harness h;
    h.chooseSource(m_wav);
    h.chooseOutput(output);
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    // Nothing runs, and the message names the real cause.
    const QString why = "the output file cannot be written: the folder /proc takes no new file "
                        "(No such file or directory)";
    // The notice wraps the same cause text that closes the log, so one string checks both.
    QCOMPARE(h.notices, QStringList{"Conversion failed: " + why + ". The log shows the details."});
    QVERIFY2(h.log().endsWith("\n" + why), qPrintable(fixtures::tail(h.log())));
    checkSettled(h, output);
}

// ffmpeg's own check compares names; any other name of the same file is refused as well,
// before anything runs.
void TestFaults::outputIsTheSource_data()
{
    // Spellings are relative to the test's folder. The first three name the source by text alone.
    // The last three are only equal on disk: a symlinked folder, a second hard link to the same
    // inode, and a symbolic link to the file.
    QTest::addColumn<QString>("spelling");
    QTest::newRow("same path") << "real/song.mp2";
    QTest::newRow("with /./") << "real/./song.mp2";
    QTest::newRow("with ..") << "real/../real/song.mp2";
    QTest::newRow("through a linked folder") << "link/song.mp2";
    QTest::newRow("hard link") << "real/hard.mp2";
    QTest::newRow("linked file") << "real/soft.mp2";
}

void TestFaults::outputIsTheSource()
{
    QFETCH(QString, spelling);
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("real"), qPrintable("could not make " + dir.path() + "/real"));
    const QString source = dir.filePath("real/song.mp2");
    const fixtures::Made made =
        fixtures::ffmpeg(fixtures::sine(3) + QStringList{"-c:a", "mp2"}, source);
    QVERIFY2(made, made.why.constData());
    QVERIFY2(QFile::link(dir.filePath("real"), dir.filePath("link")),
             qPrintable("could not link " + dir.filePath("link")));
    // QFile::link makes only symbolic links on Unix, so the hard link needs the POSIX call.
    QVERIFY2(::link(QFile::encodeName(source).constData(),
                    QFile::encodeName(dir.filePath("real/hard.mp2")).constData()) == 0,
             qPrintable(dir.filePath("real/hard.mp2") + ": " + qt_error_string(errno)));
    QVERIFY2(QFile::link(source, dir.filePath("real/soft.mp2")),
             qPrintable("could not link " + dir.filePath("real/soft.mp2")));
    const auto before = contents(dir.path());

    Harness h;
    h.chooseSource(source);
    // MP2 matches the .mp2 name of every spelling.
    h.window.audioformat->setCurrentText("MP2");
    // Joined by hand rather than through filePath, so the spelling reaches the window as written,
    // "/./" and ".." included.
    const QString output = dir.path() + "/" + spelling;
    h.chooseOutput(output);
    // The log is recorded before Convert so the lines this job adds can be counted.
    const QString logBefore = h.log();
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    const QString refused =
        QString("The output \"%1\" is the source file itself. Choose another output file.")
            .arg(output);
    QCOMPARE(h.notices, QStringList{refused});
    QVERIFY2(!h.window.jobRunning(), qPrintable(h.seen()));
    // Below the command line the refusal, and nothing from ffmpeg, which never ran.
    QVERIFY2(h.log().startsWith(logBefore + "\nffmpeg ") && h.log().endsWith("\n" + refused),
             qPrintable(fixtures::tail(h.log())));
    // Exactly two new lines: the ffmpeg command line and the refusal. With 5 newlines before, the
    // log must hold 7.
    QCOMPARE(h.log().count('\n'), logBefore.count('\n') + 2);
    // The source path is passed because an ffmpeg writing to it is what must not exist.
    checkSettled(h, source);
    // The snapshot covers both links, so a write through any name of the source shows up here.
    QCOMPARE(contents(dir.path()), before); // the source is intact
}

void TestFaults::ffmpegKilledFromOutside()
{
    LiveSource live(m_dir.filePath("live-kill.wav"));
    const QString output = m_dir.filePath("killed.ac3");
    Harness h;
    QVERIFY2(startLiveJob(h, m_dir.filePath("live-kill.wav"), output),
             qPrintable("the live job did not get going: " + h.seen()));
    // A non-positive value means no ffmpeg with this output was found.
    const int pid = encoderFor(output);
    QVERIFY2(pid > 0, qPrintable("no ffmpeg writes " + output + "; " + h.seen()));
    // SIGKILL cannot be caught, so ffmpeg cannot close its file; the window must report a crash
    // rather than an ordinary exit code.
    QCOMPARE(::kill(pid, SIGKILL), 0);
    QVERIFY2(h.finish(10000), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Conversion failed: ffmpeg crashed or was killed. The log "
                                    "shows the details."});
    QVERIFY2(h.log().contains("\nffmpeg crashed or was killed\n"),
             qPrintable(fixtures::tail(h.log())));
    // The file removed is the one ffmpeg wrote, the job's own, by its real name.
    const QString removed = h.log().section("\nThe unfinished output file was removed: ", 1);
    // The removed file must be the hidden part file in the output's folder, never the output's own
    // name.
    QVERIFY2(removed.startsWith(m_dir.filePath(".kelvane-part-")) && !removed.contains('\n'),
             qPrintable(fixtures::tail(h.log())));
    QVERIFY2(!QFile::exists(output), qPrintable("a killed job left " + output));
    QVERIFY2(!QFile::exists(removed),
             qPrintable("the log says it removed " + removed + ", which is still there"));
    checkSettled(h, output);
}

// Names a shell would split, expand or take for options reach ffmpeg untouched.
void TestFaults::oddPaths()
{
    // The folder name holds a shell variable, both kinds of quote, backquotes and a non-ASCII
    // letter.
    const QString dir = m_dir.filePath("odd $HOME 'single' \"double\" `tick` ü");
    QVERIFY2(QDir().mkpath(dir), qPrintable("could not make " + dir));
    // A leading dash, a newline, a semicolon and an ampersand.
    const QString source = dir + "/-dash\nnew line; rm -rf x & ß.wav";
    // Command substitution and glob characters.
    const QString output = dir + "/-out $(echo no) * ?.ac3";
    QVERIFY2(QFile::copy(m_wav, source), qPrintable("could not copy " + m_wav + " to " + source));
    Harness h;
    h.chooseSource(source);
    QVERIFY2(h.window.audioinfo->text().startsWith("PCM 48000rate 2channels"),
             qPrintable(h.window.audioinfo->text()));
    h.chooseOutput(output);
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{"Finished"});
    QCOMPARE(fixtures::probeValue(output, "codec_name"), QString("ac3"));
    // Two files means the source and the output only: no name was split, no glob expanded into
    // another file and no part file was left.
    QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 2); // nothing else was made
    checkSettled(h, output);
}

// The output's folder is on a mount that stops answering (its FUSE daemon stopped) while a job
// writes there: File > Exit, Yes closes the window within 2 s all the same. Once the mount
// answers again, ffmpeg is gone, the job's file removed and the earlier output as it was.
void TestFaults::exitWhileTheOutputsMountHangs()
{
    if (geteuid() != 0)
        QSKIP("mounting a FUSE file system needs root");
    if (QStandardPaths::findExecutable("bindfs").isEmpty())
        QSKIP("bindfs is not installed (scripts/deps.sh installs it)");
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("real") && QDir(dir.path()).mkdir("mnt"),
             qPrintable("could not make real/ and mnt/ in " + dir.path()));
    const QString mnt = dir.filePath("mnt");
    // These bytes sit in the real folder and are reached through the mount as hung.ac3, the job's
    // output.
    const QByteArray before = "an earlier take";
    {
        QFile f(dir.filePath("real/hung.ac3"));
        QVERIFY2(f.open(QIODevice::WriteOnly) && f.write(before) == before.size(),
                 qPrintable(f.fileName() + ": " + f.errorString()));
    }
    QProcess daemon;
    // With -f, bindfs stays in the foreground, so the QProcess's process is the daemon itself and
    // can be stopped and resumed below.
    daemon.start("bindfs", {"-f", dir.filePath("real"), mnt});
    QVERIFY2(daemon.waitForStarted(), qPrintable("bindfs: " + daemon.errorString()));
    // The mount point is searched for between spaces, so a longer path that merely begins with it
    // does not count.
    const auto mounted = [&] {
        QFile mounts("/proc/self/mountinfo");
        return mounts.open(QIODevice::ReadOnly) &&
               mounts.readAll().contains(" " + QFile::encodeName(mnt) + " ");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        mounted(), qPrintable("bindfs did not mount " + mnt + ": " + daemon.readAllStandardError()),
        10000);
    const auto pid = int(daemon.processId());
    // The daemon is resumed before the lazy unmount, so blocked calls return and MNT_DETACH
    // succeeds even while the mount is busy, on every way out of the test.
    const auto cleanUp = qScopeGuard([&] {
        ::kill(pid, SIGCONT);
        ::umount2(QFile::encodeName(mnt).constData(), MNT_DETACH);
        daemon.waitForFinished(5000);
    });

    const QString fifo = m_dir.filePath("live-hung.wav");
    LiveSource live(fifo);
    const QString out = mnt + "/hung.ac3";
    Harness h;
    // Every question gets Yes, so the Exit confirmation lets the window close.
    h.prompts.answer = [](const QString &) { return true; };
    QVERIFY2(startLiveJob(h, fifo, out), qPrintable("the live job did not get going: " + h.seen()));
    // A stopped FUSE daemon leaves each call on the mount hanging, ffmpeg's writes and any cleanup
    // in the output's folder alike.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    h.window.Exit1Click();
    QTRY_VERIFY2_WITH_TIMEOUT(
        !h.window.isVisible(),
        qPrintable(QString("the window is still shown after %1 ms").arg(clock.elapsed())),
        fixtures::scaled(2000));
    QVERIFY2(clock.elapsed() < fixtures::scaled(2000),
             qPrintable(QString::number(clock.elapsed())));
    // One question only: the Exit confirmation.
    QCOMPARE(h.prompts.questions.size(), 1);

    // Once resumed, the hung calls can return. The live-source path is checked, not the output,
    // because it names this job's ffmpeg without touching the mount.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(
        !ffmpegRunningWith(fifo),
        qPrintable(QString("ffmpeg %1 still reads %2").arg(fixtures::processWith(fifo)).arg(fifo)),
        10000);
    // Hidden files are listed so a leftover part file would fail the check; only hung.ac3 may
    // remain.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(dir.filePath("real")).entryList(QDir::Files | QDir::Hidden),
                              QStringList{"hung.ac3"}, 10000);
    QFile f(dir.filePath("real/hung.ac3"));
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName() + ": " + f.errorString()));
    QCOMPARE(f.readAll(), before);
}

// A case-insensitive FUSE mount reports Song.mp2 and song.mp2 as two files: the output is
// refused as the source all the same, and the user's file keeps its name and its bytes.
void TestFaults::outputIsTheSourceThroughACaseInsensitiveMount()
{
    if (geteuid() != 0)
        QSKIP("mounting a FUSE file system needs root");
    QProcess check;
    // The fusepy module must be importable by the interpreter that runs the mount script.
    check.start("/usr/bin/python3", {"-c", "import fusepy"});
    if (!check.waitForFinished() || check.exitCode() != 0)
        QSKIP("python3-fusepy is not installed (scripts/deps.sh installs it)");
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("real") && QDir(dir.path()).mkdir("mnt"),
             qPrintable("could not make real/ and mnt/ in " + dir.path()));
    const QString mnt = dir.filePath("mnt");
    const fixtures::Made made = fixtures::ffmpeg(fixtures::sine(3) + QStringList{"-c:a", "mp2"},
                                                 dir.filePath("real/Song.mp2"));
    QVERIFY2(made, made.why.constData());
    QProcess daemon;
    daemon.start("/usr/bin/python3",
                 {KELVANE_SOURCE_DIR "/tests/support/casefold_fuse.py", dir.filePath("real"), mnt});
    QVERIFY2(daemon.waitForStarted(), qPrintable("casefold_fuse.py: " + daemon.errorString()));
    const auto cleanUp = qScopeGuard([&] {
        ::umount2(QFile::encodeName(mnt).constData(), MNT_DETACH);
        daemon.waitForFinished(5000);
    });
    // Only Song.mp2 exists beneath, so the lower-case name appearing means the case-folding mount
    // is up.
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(mnt + "/song.mp2"),
                              daemon.readAllStandardError().constData(), 10000);
    struct stat upper = {};
    struct stat lower = {};
    QVERIFY2(::stat(QFile::encodeName(mnt + "/Song.mp2").constData(), &upper) == 0 &&
                 ::stat(QFile::encodeName(mnt + "/song.mp2").constData(), &lower) == 0,
             qPrintable(mnt + "/Song.mp2 or song.mp2: " + qt_error_string(errno)));
    // With distinct inode numbers, a device-and-inode comparison alone would take the two names
    // for different files.
    QCOMPARE_NE(upper.st_ino, lower.st_ino); // what makes the mount hide it
    // The snapshot reads the real folder beneath the mount, so the checked bytes do not pass
    // through FUSE.
    const auto before = contents(dir.filePath("real"));

    Harness h;
    h.chooseSource(mnt + "/Song.mp2");
    h.window.audioformat->setCurrentText("MP2");
    h.chooseOutput(mnt + "/song.mp2");
    h.convert();
    QVERIFY2(h.finish(), qPrintable(h.seen()));
    QCOMPARE(h.notices, QStringList{QString("The output \"%1\" is the source file itself. Choose "
                                            "another output file.")
                                        .arg(mnt + "/song.mp2")});
    checkSettled(h, mnt + "/song.mp2");
    QCOMPARE(contents(dir.filePath("real")), before);
}

// A second window converting to the output a first one is writing: refused in a message box
// before anything runs, and the first job goes on as if alone.
void TestFaults::outputAnotherWindowWrites()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("original.ac3");
    // The earlier output is made directly by ffmpeg before any window exists.
    const fixtures::Made made = fixtures::ffmpeg({"-i", m_wav, "-c:a", "ac3"}, output);
    QVERIFY2(made, made.why.constData());
    const auto before = contents(dir.path());
    const QString fifo = m_dir.filePath("live-other-window.wav");
    LiveSource live(fifo);
    Harness first;
    QVERIFY2(startLiveJob(first, fifo, output),
             qPrintable("the live job did not get going: " + first.seen()));

    // A second Harness gives a second window in the same process while the first job still runs.
    Harness second;
    second.chooseSource(m_wav);
    second.chooseOutput(output);
    second.convert();
    QVERIFY2(second.finish(), qPrintable(second.seen()));
    QCOMPARE(second.notices,
             QStringList{QString("Another conversion is writing \"%1\" now. Choose another "
                                 "output file, or wait until that conversion has ended.")
                             .arg(output)});
    // The version banner is among the first things ffmpeg prints, so its absence shows the second
    // window never started it.
    QVERIFY2(!second.log().contains("ffmpeg version"),
             qPrintable(fixtures::tail(second.log()))); // never ran
    // No ffmpeg may be reading the second window's source.
    QCOMPARE(fixtures::processWith(m_wav, "ffmpeg"), 0);
    QVERIFY2(first.window.jobRunning(), qPrintable("the first job ended: " + first.seen()));
    QVERIFY2(ffmpegRunningWith(output),
             qPrintable("no ffmpeg writes " + output + " for the first job; " + first.seen()));

    // On a running job the Convert button stops it.
    first.convert(); // Stop
    QVERIFY2(first.finish(10000), qPrintable(first.seen()));
    QCOMPARE(first.notices, QStringList{"The conversion was stopped. The log shows the details."});
    // The earlier output as it was, and nothing left beside it.
    QCOMPARE(contents(dir.path()), before);
}

KELVANE_TEST_MAIN(Application, TestFaults)

#include "tst_faults.moc"
