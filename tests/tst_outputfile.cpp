// The output file on its own, without ffmpeg: what a job's preparation, commit and discard do
// to the files on real file systems (folders, FUSE views that fail or ignore case, loop images).
#include "fixtures.h"
#include "fusemount.h"
#include "outputfile.h"
#include "testmain.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// A refusal and a failure print as words, not numbers, when a comparison of them fails.
char *toString(OutputFile::Result result)
{
    // QtTest calls this overload to print a Result when a QCOMPARE of two results fails, and it
    // releases the returned text with delete[], which is why each case hands back a qstrdup copy
    // and not a literal.
    switch (result) {
    case OutputFile::Result::Ready:
        return qstrdup("Ready");
    case OutputFile::Result::Refused:
        return qstrdup("Refused");
    case OutputFile::Result::Failed:
        return qstrdup("Failed");
    }
    // Reached only by a value outside the three named cases, which is then printed as its integer,
    // so a failing comparison still shows something.
    return qstrdup(QByteArray::number(int(result)).constData());
}

namespace {

// Reads a whole file for comparison.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened, including one that does not exist, reads as an empty array, so
    // "no file" compares equal to QByteArray() just as "new output" expects in commitAndDiscard.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes a fixture and reports the outcome as a fixtures::Made, whose text names the path and Qt's
// error string.
fixtures::Made write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A short write counts as a failure as well as a failed open, so a fixture is never left half
    // written without the check noticing.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {false, QFile::encodeName(path) + ": " + f.errorString().toLocal8Bit()};
    return {true, {}};
}

// A fixture's bytes written, or the check fails naming the file and the cause.
#define VERIFY_WRITTEN(path, bytes)                                                                \
    do {                                                                                           \
        const fixtures::Made written = write(path, bytes);                                         \
        QVERIFY2(written, written.why.constData());                                                \
    } while (false)

// Lists part files left in a folder.
QStringList partsIn(const QString &dir)
{
    // The names begin with a dot, so QDir::Hidden is needed to see them, and QDir::System also
    // lists entries that are not plain files, such as broken links or FIFOs.
    return QDir(dir).entryList({".kelvane-part-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Builds the exact refusal text a second job gets for a name already being written; oneJobPerFile
// compares it whole, so any change to the wording must be made here too.
QString busy(const QString &output)
{
    return QString("Another conversion is writing \"%1\" now. Choose another output file, or "
                   "wait until that conversion has ended.")
        .arg(output);
}

// What an owner may set on a file: owner, group, mode, the ACL as getfacl shows it, and the
// user attributes.
QStringList attributesOf(const QString &path)
{
    // Zero-initialised, so every field has a defined value before stat fills it.
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    QStringList found{
        QString("owner %1:%2 mode %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8)};
    QProcess acl;
    // With --omit-header getfacl leaves out its comment line naming the file, and with
    // --absolute-names it keeps the leading slash without a warning, so the text depends only on
    // the ACL.
    acl.start("getfacl", {"--omit-header", "--absolute-names", path});
    acl.waitForFinished();
    // The whole ACL is one entry of the list, so comparing two lists compares every ACL line at
    // once.
    found.append(QString::fromUtf8(acl.readAllStandardOutput()));
    const QByteArray name = QFile::encodeName(path);
    QByteArray names(4096, '\0');
    // listxattr fills the buffer with NUL-terminated names and returns their total length, or -1
    // on error.
    const ssize_t n = ::listxattr(name.constData(), names.data(), names.size());
    // A negative length is clamped to zero so nothing is read. Splitting on the terminators leaves
    // an empty last piece, and that piece fails the prefix test below.
    for (const QByteArray &attribute : names.left(n > 0 ? n : 0).split('\0')) {
        // Only the user namespace is compared here, because the ACL, which is also stored as an
        // attribute, is already covered by the getfacl text above.
        if (!attribute.startsWith("user."))
            continue;
        QByteArray value(4096, '\0');
        const ssize_t length =
            ::getxattr(name.constData(), attribute.constData(), value.data(), value.size());
        // The value is cut to the returned length, since the buffer is 4096 bytes with zeros after
        // the value. A failed read gives an empty value.
        found.append(QString::fromUtf8(attribute + "=" + value.left(length > 0 ? length : 0)));
    }
    return found;
}

// Runs a tool, its output in the test's; true when it succeeded.
bool run(const QString &program, const QStringList &arguments)
{
    // Used for mkfs, mount and setfacl, whose failures should be readable in the test log.
    QProcess p;
    // ForwardedChannels sends the tool's stdout and stderr straight to the test's own.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, arguments);
    // A tool that runs past 30 seconds, crashes or exits with a nonzero code counts as a failure
    // alike.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A file system of type ("vfat", "exfat") in a loop image, mounted for as long as it lives.
class LoopImage
{
public:
    // Works through the preconditions in order and stores only the first one missing. When all
    // hold, it formats and mounts the image.
    LoopImage(const QString &type, const QString &image, const QString &mountPoint)
        : m_mountPoint(mountPoint)
    {
        // Each line of /proc/filesystems is an optional "nodev", a tab, the type name and a
        // newline.
        QFile filesystems("/proc/filesystems");
        // Matching tab, name and newline together finds the whole name only, so "fat" does not
        // match a "vfat" line.
        const bool known = filesystems.open(QIODevice::ReadOnly) &&
                           filesystems.readAll().contains("\t" + type.toLatin1() + "\n");
        if (::geteuid() != 0)
            m_why = "mounting a loop image needs root";
        else if (!known)
            m_why = "this kernel has no " + type;
        else if (!QFileInfo::exists("/dev/loop-control"))
            m_why = "this system has no loop devices";
        else if (QStandardPaths::findExecutable("mkfs." + type).isEmpty())
            m_why = "mkfs." + type + " is not installed";
        // Any reason found here leaves m_tried false, so unavailable() turns it into a skip.
        if (!m_why.isEmpty())
            return;
        // Set before anything is attempted, so a mkfs or mount that fails from here on is reported
        // as a failure rather than a skip.
        m_tried = true;
        QFile file(image);
        // 32 << 20 is 33554432 bytes, a 32 MiB image. The && chain stops at the first step that
        // fails and leaves later steps unrun.
        m_mounted = file.open(QIODevice::WriteOnly) && file.resize(32 << 20) &&
                    run("mkfs." + type, {image}) &&
                    run("mount", {"-o", "loop", "-t", type, image, mountPoint});
        if (!m_mounted)
            m_why = "the " + type + " image did not mount";
    }
    // Unmounts only what was mounted.
    ~LoopImage()
    {
        // MNT_DETACH unmounts lazily, so a file still open under the mount point does not keep the
        // unmount from happening.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
    }
    // The destructor unmounts, so a copy would unmount the same point a second time. Copying and
    // moving are therefore disabled.
    Q_DISABLE_COPY_MOVE(LoopImage)
    bool mounted() const { return m_mounted; }
    // Not root, or no kernel support or tool for the type: a test then skips.
    bool unavailable() const { return !m_mounted && !m_tried; }
    QString why() const { return m_why; }

private:
    // Where the image is mounted, kept for the destructor.
    QString m_mountPoint;
    // The first reason the image is not usable. It stays empty when it is mounted.
    QString m_why;
    // True only after mkfs and mount both succeeded. Only then does the destructor unmount.
    bool m_mounted = false;
    // Separates "never attempted" from "attempted and failed", which unavailable() relies on.
    bool m_tried = false;
};

} // namespace

// Each private slot runs as a test function, and a slot ending in _data supplies the rows for the
// slot of the same name without the suffix.
class TestOutputFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void commitAndDiscard_data();
    void commitAndDiscard();
    void someoneElsesFileIsLeftAlone_data();
    void someoneElsesFileIsLeftAlone();
    void fsyncFails();
    void notReplaceableInOneStep();
    void notFiles_data();
    void notFiles();
    void oneJobPerFile_data();
    void oneJobPerFile();
    void keepsWhatTheOwnerSet_data();
    void keepsWhatTheOwnerSet();
    void folderGone_data();
    void folderGone();
    void olderKeptCopyIsLeftAlone();

private:
    // Holds the shared source file for the whole run. Each test makes its own folder for its
    // outputs.
    QTemporaryDir m_dir;
    // The source path passed to every prepare. Its content is never treated as audio here.
    QString m_source;
};

void TestOutputFile::initTestCase()
{
    // A temporary folder that could not be made fails the whole run at once, with the reason.
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_source = m_dir.filePath("source.wav");
    VERIFY_WRITTEN(m_source, "a source");
}

// The new file takes the output's place only on commit, through a link the link's target;
// discarded, the earlier output is as it was. No part file is left either way.
void TestOutputFile::commitAndDiscard_data()
{
    // Three kinds of output, each committed and discarded, give six rows.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("commit");
    for (const char *kind : {"new output", "earlier output", "link to an earlier output"}) {
        QTest::addRow("%s, committed", kind) << QString(kind) << true;
        QTest::addRow("%s, discarded", kind) << QString(kind) << false;
    }
}

void TestOutputFile::commitAndDiscard()
{
    QFETCH(QString, kind);
    QFETCH(bool, commit);
    // A folder for this row alone, so partsIn sees only part files this row could have left.
    QTemporaryDir dir;
    const QString output = dir.filePath("out.ac3");
    QString target = output;
    // Empty for a new output, which is also what bytesOf returns for the missing target.
    const QByteArray before = kind == "new output" ? QByteArray() : "an earlier take";
    if (kind == "link to an earlier output") {
        target = dir.filePath("real.ac3");
        // The link text is relative, so it resolves inside dir, and file.target() is expected to
        // be the resolved real.ac3 rather than the link.
        QVERIFY2(QFile::link("real.ac3", output), qPrintable("could not link " + output));
    }
    if (!before.isEmpty())
        VERIFY_WRITTEN(target, before);

    OutputFile file(output);
    QString why;
    QStringList log;
    // A regular file in a writable folder is prepared with no refusal.
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    QCOMPARE(file.target(), target);
    // Such an output is expected to be written beside the target and then renamed over it, not
    // written in place.
    QVERIFY2(file.replacesInOneStep() && !file.direct(),
             qPrintable(QString("in one step: %1, direct: %2")
                            .arg(file.replacesInOneStep())
                            .arg(file.direct())));
    // The part file sits in the output's own folder. A rename cannot cross file systems, and a
    // folder is on a single one.
    QCOMPARE(QFileInfo(file.writePath()).path(), dir.path());
    // The part file has its own name and is never the target itself.
    QCOMPARE_NE(file.writePath(), target);
    VERIFY_WRITTEN(file.writePath(), "the new take");
    QCOMPARE(bytesOf(target), before); // not touched while the new file is written
    if (commit) {
        // An empty string from commit means it succeeded. Anything else is the reason it failed.
        QCOMPARE(file.commit(log), QString());
        QCOMPARE(bytesOf(target), QByteArray("the new take"));
        // A successful commit logs nothing.
        QCOMPARE(log, QStringList());
    } else {
        file.discard(log);
        QCOMPARE(bytesOf(target), before);
        QCOMPARE(QFileInfo::exists(target), !before.isEmpty());
        // Discard logs the removed part file first and, only when there was an earlier output, a
        // second line saying it was kept.
        QStringList expected{"The unfinished output file was removed: " + file.writePath()};
        if (!before.isEmpty())
            expected.append("The earlier output file was not touched: " + target);
        QCOMPARE(log, expected);
    }
    // The link itself must survive either way: only the file it points to is replaced.
    if (kind.startsWith("link"))
        QVERIFY2(QFileInfo(output).isSymLink(), qPrintable(output + " is no longer a link"));
    // Neither commit nor discard may leave a part file behind.
    QCOMPARE(partsIn(dir.path()), QStringList());
}

// A disk that fails to make the new file durable: the commit fails and the earlier file is as
// it was; the new one is not put in its place.
// While ffmpeg writes, another program puts a file where the output is, or replaces the one
// that was there: the job was asked to replace neither, so commit leaves it and fails.
void TestOutputFile::someoneElsesFileIsLeftAlone_data()
{
    // True when an output already exists before the job is prepared.
    QTest::addColumn<bool>("earlier");
    QTest::newRow("made where there was none") << false;
    QTest::newRow("replacing the earlier output") << true;
}

void TestOutputFile::someoneElsesFileIsLeftAlone()
{
    QFETCH(bool, earlier);
    QTemporaryDir dir;
    const QString output = dir.filePath("out.ac3");
    // The output has to exist before prepare for the "replacing" row.
    if (earlier)
        VERIFY_WRITTEN(output, "an earlier take");
    OutputFile file(output);
    QString why;
    QStringList log;
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    VERIFY_WRITTEN(file.writePath(), "the new take");
    const QString theirs = dir.filePath("theirs");
    VERIFY_WRITTEN(theirs, "someone else's");
    // QFile::rename does not overwrite an existing file, so on the "replacing" row the first
    // rename fails and the fallback removes the output and then renames. On the other row the
    // first rename succeeds.
    QVERIFY2(QFile::rename(theirs, output) ||
                 (QFile::remove(output) && QFile::rename(theirs, output)),
             qPrintable("could not put " + theirs + " at " + output));

    const QString failed = file.commit(log);
    // The reason must name the output and end with the stated phrase, which is all that is checked
    // of its wording.
    QVERIFY2(failed.contains(output) && failed.endsWith("it was left as it is"),
             qPrintable(failed));
    // The file put there by the other program keeps its bytes.
    QCOMPARE(bytesOf(output), QByteArray("someone else's"));
    // The part file is cleaned up even though the commit failed.
    QCOMPARE(partsIn(dir.path()), QStringList());
}

void TestOutputFile::fsyncFails()
{
    QTemporaryDir dir;
    // disk is the backing folder and mnt the mount point of the FUSE view over it.
    QVERIFY2(QDir(dir.path()).mkdir("disk") && QDir(dir.path()).mkdir("mnt"),
             qPrintable("could not make disk/ and mnt/ in " + dir.path()));
    // Started with --fsync-fails, so a sync of a file through the view fails.
    const FuseMount mount("faultfs.py", dir.filePath("disk"), dir.filePath("mnt"),
                          {"--fsync-fails"});
    // The mount has to be checked before any file is written through mnt.
    KELVANE_REQUIRE_MOUNT(mount);
    const QString output = dir.filePath("mnt/out.ac3");
    VERIFY_WRITTEN(output, "an earlier take");

    OutputFile file(output);
    QString why;
    QStringList log;
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    VERIFY_WRITTEN(file.writePath(), "the new take");
    // The reason is compared whole, with the error text for EIO in brackets.
    QCOMPARE(file.commit(log), QString("the new output could not be written to disk "
                                       "(Input/output error)"));
    // The failure happens before the rename, so the earlier output keeps its bytes.
    QCOMPARE(bytesOf(output), QByteArray("an earlier take"));
    QVERIFY2(log.contains("The earlier output file was not touched: " + output),
             qPrintable(log.join('\n')));
    // Checked in the backing folder, which sees the files directly rather than through the failing
    // view.
    QCOMPARE(partsIn(dir.filePath("disk")), QStringList());
}

// A folder that takes no new file: an earlier output there cannot be replaced in one step, so
// it is refused before anything is written, with the folder and the cause named.
void TestOutputFile::notReplaceableInOneStep()
{
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("rw") && QDir(dir.path()).mkdir("ro"),
             qPrintable("could not make rw/ and ro/ in " + dir.path()));
    VERIFY_WRITTEN(dir.filePath("rw/out.ac3"), "an earlier take");
    const QString folder = dir.filePath("ro");
    const QString output = folder + "/out.ac3";
    // The error a non-root user gets from a folder with mode 0555. The root branch replaces it.
    QString cause = "Permission denied";
    QList<QByteArray> mounts;
    // Undoes the mounts last first, so the file mount comes off before the folder mount under it.
    // It then restores the folder's mode, so the temporary folder can be removed whichever check
    // fails.
    const auto unmount = qScopeGuard([&] {
        while (!mounts.isEmpty())
            ::umount2(mounts.takeLast().constData(), MNT_DETACH);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    });
    // Permission bits do not stop root from making a file, so for root the folder is made
    // read-only by a mount instead.
    if (::geteuid() == 0) {
        // Root writes any folder: a read-only view of it, with the file itself writable.
        const QByteArray ro = QFile::encodeName(folder);
        // Binds rw/ onto ro/, so both names show the same folder.
        QVERIFY2(::mount(QFile::encodeName(dir.filePath("rw")).constData(), ro.constData(), nullptr,
                         MS_BIND, nullptr) == 0,
                 qPrintable("bind mount on " + folder + ": " + qt_error_string(errno)));
        // Recorded at once, so the guard removes the mount even if the next step fails.
        mounts.append(ro);
        // A bind mount is made read-only only by a second, remounting call, so this step cannot be
        // folded into the one above.
        QVERIFY2(::mount(nullptr, ro.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                         nullptr) == 0,
                 qPrintable("read-only remount of " + folder + ": " + qt_error_string(errno)));
        // Binds the file from rw/ over its name in the read-only view. The file itself sits on a
        // writable mount while its folder does not.
        QVERIFY2(::mount(QFile::encodeName(dir.filePath("rw/out.ac3")).constData(),
                         QFile::encodeName(output).constData(), nullptr, MS_BIND, nullptr) == 0,
                 qPrintable("bind mount on " + output + ": " + qt_error_string(errno)));
        mounts.append(QFile::encodeName(output));
        cause = "Read-only file system";
    } else {
        // For a non-root user the file is moved into ro/ first, then the folder loses its write
        // bit. The file keeps its own writable mode.
        QVERIFY2(QFile::rename(dir.filePath("rw/out.ac3"), output),
                 qPrintable("could not move the earlier take to " + output));
        QVERIFY2(::chmod(QFile::encodeName(folder).constData(), 0555) == 0,
                 qPrintable(folder + ": " + qt_error_string(errno)));
    }
    // The file itself must be writable, so that the refusal below can only come from the folder.
    QVERIFY2(::access(QFile::encodeName(output).constData(), W_OK) == 0,
             qPrintable(output + " is not writable: " + qt_error_string(errno)));

    OutputFile file(output);
    QString why;
    QStringList log;
    // Refused at prepare, before any byte is written.
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Refused);
    QCOMPARE(why, QString("The folder \"%1\" does not let Kelvane create a new file beside the "
                          "output (%2), so the output cannot be replaced safely. Choose an "
                          "output in a folder you can write to.")
                      .arg(folder, cause));
    // An empty write path means there is nothing for the caller to write to.
    QCOMPARE(file.writePath(), QString()); // nothing for ffmpeg to write
    QCOMPARE(log, QStringList());
    QCOMPARE(bytesOf(output), QByteArray("an earlier take"));
}

// A device or a pipe is written as it is: no part file beside it, nothing renamed over it.
void TestOutputFile::notFiles_data()
{
    QTest::addColumn<QString>("kind");
    // A character device that already exists.
    QTest::newRow("/dev/null") << "/dev/null";
    // A FIFO with a reader attached, so that opening it to write does not block.
    QTest::newRow("FIFO with a reader") << "fifo";
}

void TestOutputFile::notFiles()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString output = kind;
    // Declared before the guard, which kills it whichever check fails. Killing a process that
    // never started is harmless.
    QProcess reader;
    const auto stopReader = qScopeGuard([&] {
        reader.kill();
        reader.waitForFinished();
    });
    if (kind == "fifo") {
        output = dir.filePath("out.ac3");
        QVERIFY2(::mkfifo(QFile::encodeName(output).constData(), 0600) == 0,
                 qPrintable(output + ": " + qt_error_string(errno)));
        // The path reaches the shell as $0, so it needs no quoting in the command. exec makes cat
        // the process itself, so the kill stops it.
        reader.start("sh", {"-c", "exec cat \"$0\" > /dev/null", output});
        // Waits until the reader runs.
        QVERIFY2(reader.waitForStarted(), qPrintable("sh: " + reader.errorString()));
    }
    // Recorded so the end can show that the same inode, with the same type and mode, is still
    // there.
    struct stat before = {};
    QVERIFY2(::stat(QFile::encodeName(output).constData(), &before) == 0,
             qPrintable(output + ": " + qt_error_string(errno)));

    OutputFile file(output);
    QString why;
    QStringList log;
    // prepare treats these outputs as ready rather than refusing them.
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    QVERIFY2(file.direct(), qPrintable(output + " is not written as it is"));
    QVERIFY2(!file.replacesInOneStep(), qPrintable(output + " is to be replaced by a part file"));
    // The caller writes to the output itself.
    QCOMPARE(file.writePath(), output);
    QCOMPARE(partsIn(QFileInfo(output).path()), QStringList());
    // On such an output, commit and discard are expected to do nothing and log nothing.
    QCOMPARE(file.commit(log), QString());
    file.discard(log);
    QCOMPARE(log, QStringList());
    struct stat after = {};
    QVERIFY2(::stat(QFile::encodeName(output).constData(), &after) == 0,
             qPrintable(output + ": " + qt_error_string(errno)));
    // The same inode means nothing was renamed over or removed from the path.
    QCOMPARE(after.st_ino, before.st_ino);
    // Compared as octal text, so a difference prints as readable modes.
    QCOMPARE(QString::number(after.st_mode, 8), QString::number(before.st_mode, 8));
}

// Two jobs on names a folder takes for one file: the second is refused while the first
// writes. Where the folder tells case apart they are two files, and both may run.
void TestOutputFile::oneJobPerFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("refused");
    // Each folder that ignores case gets two rows, one with different case and one with the same
    // name. Both must be refused.
    for (const char *where : {"vfat image", "exfat image", "case-insensitive FUSE view"}) {
        QTest::addRow("%s, OUT.ac3 and out.ac3", where) << QString(where) << "out.ac3" << true;
        QTest::addRow("%s, OUT.ac3 and OUT.ac3", where) << QString(where) << "OUT.ac3" << true;
    }
    // A case-sensitive folder sees two files when the case differs, so only the same name is
    // refused.
    QTest::newRow("case-sensitive folder, OUT.ac3 and out.ac3") << "folder"
                                                                << "out.ac3" << false;
    QTest::newRow("case-sensitive folder, OUT.ac3 and OUT.ac3") << "folder"
                                                                << "OUT.ac3" << true;
}

void TestOutputFile::oneJobPerFile()
{
    QFETCH(QString, where);
    QFETCH(QString, second);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("disk") && QDir(dir.path()).mkdir("mnt"),
             qPrintable("could not make disk/ and mnt/ in " + dir.path()));
    QString folder = dir.filePath("disk");
    std::unique_ptr<FuseMount> fuse;
    std::unique_ptr<LoopImage> image;
    // The first word of the row's name, "vfat" or "exfat", is the file system type.
    if (where.endsWith("image")) {
        image = std::make_unique<LoopImage>(where.section(' ', 0, 0), dir.filePath("image"),
                                            dir.filePath("mnt"));
        // Missing root, kernel support or mkfs skips the row. A mount that was tried and failed
        // fails it instead.
        if (image->unavailable())
            QSKIP(qPrintable(image->why()));
        QVERIFY2(image->mounted(), qPrintable(image->why()));
        folder = dir.filePath("mnt");
    } else if (where.startsWith("case-insensitive")) {
        // The view over disk that ignores case.
        fuse = std::make_unique<FuseMount>("casefold_fuse.py", folder, dir.filePath("mnt"));
        KELVANE_REQUIRE_MOUNT(*fuse);
        folder = dir.filePath("mnt");
    }
    // An earlier output under the upper-case name, which the first job replaces.
    VERIFY_WRITTEN(folder + "/OUT.ac3", "an earlier take");

    OutputFile first(folder + "/OUT.ac3");
    QString why;
    QStringList log;
    // The first job holds the name from prepare onward, while it writes.
    QCOMPARE(first.prepare(m_source, why, log), OutputFile::Result::Ready);
    VERIFY_WRITTEN(first.writePath(), "the first job's take");

    OutputFile other(folder + "/" + second);
    QStringList otherLog;
    QCOMPARE(other.prepare(m_source, why, otherLog),
             refused ? OutputFile::Result::Refused : OutputFile::Result::Ready);
    // The refusal names the output as the second job spelled it.
    QCOMPARE(why, refused ? busy(folder + "/" + second) : QString());
    QCOMPARE(otherLog, QStringList()); // the first job's file was not taken for a killed one's
    // The second prepare did not touch the first job's part file.
    QCOMPARE(bytesOf(first.writePath()), QByteArray("the first job's take"));
    // Discarding a refused job must not remove the first job's files. It runs first so the last
    // checks see that.
    other.discard(otherLog);
    first.discard(log);
    // After both discards the earlier output is as it was.
    QCOMPARE(bytesOf(folder + "/OUT.ac3"), QByteArray("an earlier take"));
    // Neither job left a part file.
    QCOMPARE(partsIn(folder), QStringList());
}

// As root: the new file is its owner's and group's as the earlier one was, with its mode, its
// ACL (also none where the folder would give the new file one) and its user attributes.
void TestOutputFile::keepsWhatTheOwnerSet_data()
{
    QTest::addColumn<bool>("acl");
    QTest::newRow("an ACL of its own") << true;
    QTest::newRow("no ACL, in a folder with a default ACL") << false;
}

void TestOutputFile::keepsWhatTheOwnerSet()
{
    QFETCH(bool, acl);
    // Handing a file to another owner and group needs root.
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    if (QStandardPaths::findExecutable("setfacl").isEmpty())
        QSKIP("setfacl is not installed (scripts/deps.sh installs acl)");
    QTemporaryDir dir;
    const QString output = dir.filePath("theirs.ac3");
    VERIFY_WRITTEN(output, "an earlier take");
    const QByteArray name = QFile::encodeName(output);
    // The file is given to a user and group other than root's, so a new file made by root would
    // differ unless the owner is carried over.
    QVERIFY2(::chown(name.constData(), 65534, 100) == 0,
             qPrintable("chown " + output + ": " + qt_error_string(errno)));
    QVERIFY2(::chmod(name.constData(), 0640) == 0,
             qPrintable("chmod " + output + ": " + qt_error_string(errno)));
    // 13 is the length of "mixed by hand" without a terminating NUL.
    QVERIFY2(::setxattr(name.constData(), "user.comment", "mixed by hand", 13, 0) == 0,
             qPrintable("setxattr " + output + ": " + qt_error_string(errno)));
    // Named ACL entries add a mask, and stat shows the mask in the group bits, so 0640 reads as
    // 660 on this row.
    if (acl)
        QVERIFY2(run("setfacl", {"-m", "u:daemon:rw,g:adm:r", output}),
                 qPrintable("setfacl -m on " + output + " failed"));
    // A default ACL on the folder would be inherited by any file newly made in it, which the kept
    // file must not gain on the "no ACL" row.
    QVERIFY2(run("setfacl", {"-d", "-m", "u:bin:rwx", dir.path()}),
             qPrintable("setfacl -d -m on " + dir.path() + " failed"));
    const QStringList before = attributesOf(output);
    // Checks the setup itself before the job runs.
    QCOMPARE(before.first(), QString("owner 65534:100 mode %1").arg(acl ? "660" : "640"));

    OutputFile file(output);
    QString why;
    QStringList log;
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    VERIFY_WRITTEN(file.writePath(), "the new take");
    QCOMPARE(file.commit(log), QString());
    QCOMPARE(log, QStringList());
    QCOMPARE(bytesOf(output), QByteArray("the new take"));
    // Owner, group, mode, ACL and user attributes all match the earlier file.
    QCOMPARE(attributesOf(output), before);
}

// The output's folder renamed or removed while ffmpeg writes: nothing is said of a path that
// no longer holds the file, the part file is accounted for, and no commit follows it.
void TestOutputFile::folderGone_data()
{
    QTest::addColumn<bool>("renamed");
    QTest::addColumn<bool>("commit");
    // The folder is either renamed or removed, and each case is both committed and discarded.
    QTest::newRow("renamed, committed") << true << true;
    QTest::newRow("renamed, discarded") << true << false;
    QTest::newRow("removed, committed") << false << true;
    QTest::newRow("removed, discarded") << false << false;
}

void TestOutputFile::folderGone()
{
    QFETCH(bool, renamed);
    QFETCH(bool, commit);
    QTemporaryDir dir;
    QVERIFY2(QDir(dir.path()).mkdir("songs"),
             qPrintable("could not make " + dir.path() + "/songs"));
    const QString folder = dir.filePath("songs");
    const QString output = folder + "/out.ac3";
    VERIFY_WRITTEN(output, "an earlier take");

    OutputFile file(output);
    QString why;
    QStringList log;
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    // The part file's name is taken while its folder is still in place, for the expected log
    // lines.
    const QString part = QFileInfo(file.writePath()).fileName();
    VERIFY_WRITTEN(file.writePath(), "the new take");
    const QString moved = dir.filePath("renamed");
    // The rename or removal happens between writing and ending the job, as it would while ffmpeg
    // writes.
    if (renamed)
        QVERIFY2(QDir(dir.path()).rename("songs", "renamed"),
                 qPrintable("could not rename " + folder));
    else
        QVERIFY2(QDir(folder).removeRecursively(), qPrintable("could not remove " + folder));
    // The same reason is expected from lost() and from a commit.
    const QString lost = QString("the folder %1 was renamed or removed during the conversion, "
                                 "and the new output with it")
                             .arg(folder);
    // lost() reports the loss before any commit or discard is made.
    QCOMPARE(file.lost(), lost);
    if (commit)
        QCOMPARE(file.commit(log), lost);
    else
        file.discard(log);
    const QString text = log.join('\n');
    // Neither claim may appear, since the earlier file's path no longer holds it and a part file
    // was written.
    QVERIFY2(!text.contains("not touched") && !text.contains("ffmpeg wrote no output"),
             qPrintable(text));
    QVERIFY2(log.contains("The earlier output file is no longer at " + output +
                          ": its folder was renamed or removed during the conversion"),
             qPrintable(text));
    if (renamed) {
        // A renamed folder still holds the part file under the new path, which the log names when
        // it removes it.
        QVERIFY2(log.contains("The unfinished output file, moved away from " + folder + "/" + part +
                              " during the conversion, was removed: " + moved + "/" + part),
                 qPrintable(text));
        // Only the earlier output remains in the renamed folder, so the part file was removed.
        QCOMPARE(QDir(moved).entryList(QDir::Files | QDir::Hidden), QStringList{"out.ac3"});
        QCOMPARE(bytesOf(moved + "/out.ac3"), QByteArray("an earlier take"));
    } else {
        // In a removed folder the part file went with it, which the log reports.
        QVERIFY2(log.contains("The unfinished output file " + folder + "/" + part +
                              " was removed by another during the conversion"),
                 qPrintable(text));
    }
}

// Older versions kept the earlier contents of an output in /tmp/kelvane-UID while ffmpeg wrote
// over it; one killed then left its copy. The copy is named in the log and never written over
// anything, nor changed.
void TestOutputFile::olderKeptCopyIsLeftAlone()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("out.ac3");
    VERIFY_WRITTEN(output, "what the user has now");
    struct stat st = {};
    QVERIFY2(::stat(QFile::encodeName(output).constData(), &st) == 0,
             qPrintable(output + ": " + qt_error_string(errno)));
    // One folder per user id, named after the effective uid.
    const QString keep = QString("/tmp/kelvane-%1").arg(::geteuid());
    const bool made = QDir().mkpath(keep);
    // The mode is set even when the folder already existed.
    QVERIFY2(made && ::chmod(QFile::encodeName(keep).constData(), 0700) == 0,
             qPrintable("could not make " + keep + " private: " + qt_error_string(errno)));
    // The name is the first 16 hex digits of the SHA-1 of "device:inode" of the output, followed
    // by ".kept". For device 2049 and inode 1234 the text "2049:1234" is hashed.
    const QString kept = keep + "/" +
                         QCryptographicHash::hash(QByteArray::number(quint64(st.st_dev)) + ':' +
                                                      QByteArray::number(quint64(st.st_ino)),
                                                  QCryptographicHash::Sha1)
                             .toHex()
                             .left(16) +
                         ".kept";
    VERIFY_WRITTEN(kept, "a copy of an older take");
    // The copy lies outside the temporary folder, so it is removed on leaving the test, whatever
    // the result.
    const auto removeKept = qScopeGuard([&] { QFile::remove(kept); });

    OutputFile file(output);
    QString why;
    QStringList log;
    QCOMPARE(file.prepare(m_source, why, log), OutputFile::Result::Ready);
    // prepare finds the copy by the output's device and inode and names it, as one log line.
    QCOMPARE(log, QStringList{"A copy of this output's earlier contents, kept by an interrupted "
                              "conversion of an older Kelvane, is still there and was left as it "
                              "is: " +
                              kept});
    QCOMPARE(bytesOf(output), QByteArray("what the user has now"));
    // Discarding afterwards changes neither the output nor the copy.
    file.discard(log);
    QCOMPARE(bytesOf(output), QByteArray("what the user has now"));
    QCOMPARE(bytesOf(kept), QByteArray("a copy of an older take"));
}

KELVANE_TEST_MAIN(QCoreApplication, TestOutputFile)

#include "tst_outputfile.moc"
