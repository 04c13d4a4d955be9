/*
 * Writes a conversion's output beside the earlier file and swaps it in only once it is whole.
 * prepare follows symbolic links to the real target and creates a locked part file next to it for
 * ffmpeg, unless the target is a non-regular file, which is written directly. commit gives the
 * part the earlier file's owner, ACL, user attributes and mode, syncs it and renames it over the
 * target; discard removes it instead. Part names begin with hashes of the target's name, so jobs
 * on one output find each other's parts, and a held flock marks a running job. The devices and
 * inodes recorded in prepare are checked again before renaming.
 */
#include "outputfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

namespace {

QByteArray encoded(const QString &path)
{
    // Every path handed to a system call here goes through the local file name encoding, and names
    // read back go through decodeName.
    return QFile::encodeName(path);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A path with no slash, or with its only slash first ("/a.ac3"), gives "/"; "/music/a.ac3"
    // gives "/music".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString nameOf(const QString &path)
{
    // With no slash lastIndexOf gives -1, so the whole string is the name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The file a write to path lands in: symbolic links followed to the end, also a dangling one.
QString finalTarget(const QString &path)
{
    // Stops at the first name that is not a link or does not exist, so a dangling link yields the
    // missing path it points to; after 40 hops the last name reached is returned as it is.
    QString current = QFileInfo(path).absoluteFilePath();
    for (int hops = 0; hops < 40; ++hops) {
        const QByteArray name = encoded(current);
        struct stat st = {};
        if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        // readlink writes no terminating zero, so the buffer is cut to the n bytes it returned.
        QByteArray link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(name.constData(), link.data(), link.size());
        if (n <= 0)
            return current;
        link.truncate(n);
        const QString next = QFile::decodeName(link);
        // A relative link is read against the folder of the link itself: "/music/a.ac3" pointing
        // at "../b.ac3" gives "/music/../b.ac3", left unnormalised.
        current = next.startsWith(QLatin1Char('/')) ? next : folderOf(current) + u'/' + next;
    }
    return current;
}

// Closes its descriptor when it leaves scope; copying is deleted so no descriptor is closed twice.
struct Fd
{
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The first length hex digits of the SHA-1; 8 digits keep 32 bits of it.
QString hexOf(const QByteArray &data, int length)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(length));
}

// Device and inode together name one file whatever path reached it, so hard links and links
// through symbolic links compare equal.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString theSourceItself(const QString &output)
{
    return QStringLiteral("The output \"%1\" is the source file itself. Choose another output "
                          "file.")
        .arg(output);
}

QString cannotReplace(const QString &folder, const QString &cause)
{
    return QStringLiteral("The folder \"%1\" does not let Kelvane create a new file beside the "
                          "output (%2), so the output cannot be replaced safely. Choose an output "
                          "in a folder you can write to.")
        .arg(folder, cause);
}

} // namespace

OutputFile::OutputFile(const QString &output) : m_output(output) {}

// Closing the part's descriptor releases its flock; the part file itself is not removed here, and
// otherJobWrites of a later job on the same name treats an unlocked part as left by a killed job
// and removes it.
OutputFile::~OutputFile()
{
    for (int fd : {m_partFd, m_partPath}) {
        if (fd >= 0)
            ::close(fd); // drops the lock
    }
}

QString OutputFile::partPrefix(const QString &fileName)
{
    // The first hash is of the case-folded name and the second of the exact name, so "Out.ac3" and
    // "out.ac3" share the first eight digits and differ in the second.
    return QStringLiteral(".kelvane-part-%1-%2-")
        .arg(hexOf(encoded(fileName.toCaseFolded()), 8), hexOf(encoded(fileName), 8));
}

// Compares by device and inode; when either stat fails (a new output) nothing is refused here, and
// a case-insensitive match is caught later in preparePart.
QString OutputFile::refusal(const QString &source, const QString &output)
{
    struct stat in = {};
    struct stat out = {};
    if (::stat(encoded(source).constData(), &in) == 0 &&
        ::stat(encoded(output).constData(), &out) == 0 && sameFile(in, out))
        return theSourceItself(output);
    return {};
}

OutputFile::Result OutputFile::prepare(const QString &source, QString &why, QStringList &log)
{
    why = refusal(source, m_output);
    if (!why.isEmpty())
        return Result::Refused;
    // All later work uses the link's final target, so the part file lands in the real folder and
    // the rename replaces that file, not the link.
    m_target = finalTarget(m_output);
    // Older versions moved the output aside for a moment; one killed then left it there. It
    // goes back only where nothing has taken its name since.
    const QByteArray aside = encoded(folderOf(m_target) + QStringLiteral("/.kelvane-aside-") +
                                     hexOf(encoded(nameOf(m_target)), 8));
    struct stat st = {};
    if (::lstat(aside.constData(), &st) == 0) {
        if (::renameat2(AT_FDCWD, aside.constData(), AT_FDCWD, encoded(m_target).constData(),
                        RENAME_NOREPLACE) == 0)
            log.append(QStringLiteral("The earlier output, left aside by an interrupted "
                                      "conversion, was put back: %1")
                           .arg(m_target));
        else
            log.append(QStringLiteral("An earlier output left aside by an interrupted conversion "
                                      "is still there: %1")
                           .arg(QFile::decodeName(aside)));
    }
    // stat follows links; m_targetAt records the file found, which commit and discard later
    // compare against to tell whether another replaced it.
    if (::stat(encoded(m_target).constData(), &st) == 0) {
        m_targetExisted = true;
        m_targetAt = st;
        // m_mode stays Direct, so commit and discard leave such an output alone.
        if (!S_ISREG(st.st_mode)) {
            // Through a link, as named: the extension tells ffmpeg the format.
            m_mode = Mode::Direct;
            m_writePath = m_output;
            return Result::Ready;
        }
        // Older versions kept the earlier contents there while ffmpeg wrote over the output.
        const QString kept = QStringLiteral("/tmp/kelvane-%1/").arg(::geteuid()) +
                             hexOf(QByteArray::number(quint64(st.st_dev)) + ':' +
                                       QByteArray::number(quint64(st.st_ino)),
                                   16) +
                             QStringLiteral(".kept");
        struct stat keptSt = {};
        if (::lstat(encoded(kept).constData(), &keptSt) == 0 && S_ISREG(keptSt.st_mode))
            log.append(QStringLiteral("A copy of this output's earlier contents, kept by an "
                                      "interrupted conversion of an older Kelvane, is still "
                                      "there and was left as it is: %1")
                           .arg(kept));
    }
    return preparePart(source, why, log);
}

OutputFile::Result OutputFile::preparePart(const QString &source, QString &why, QStringList &log)
{
    const QString folder = folderOf(m_target);
    const QString name = nameOf(m_target);
    // ffmpeg picks the format by the extension, so the part file keeps the output's.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot (".hidden") gives no extension, and one longer than 17 characters with its dot
    // is dropped: "song.ac3" has its dot at 4 of 8, so ".ac3" is kept.
    const QString ext = dot > 0 && name.size() - dot <= 17 ? name.mid(dot) : QString();
    // m_folderAt keeps the folder's identity, which folderGone compares against to tell a renamed
    // or removed folder.
    const QByteArray folderName = encoded(folder);
    ::stat(folderName.constData(), &m_folderAt);

    // An anonymous file, locked before it gets a name, so no other job ever sees it unlocked.
    int fd = ::open(folderName.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Without O_TMPFILE the loop below falls back to creating each name with O_EXCL and locking it
    // right after.
    const bool anonymous = fd >= 0;
    if (anonymous)
        ::flock(fd, LOCK_EX | LOCK_NB);
    QString path;
    int createError = 0;
    // Up to 100 random 32-bit suffixes, written as 8 hex digits; only a taken name (EEXIST) tries
    // again, and any other error ends the loop at once.
    for (int tries = 0; tries < 100; ++tries) {
        path = folder + u'/' + partPrefix(name) +
               QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                        QLatin1Char('0')) +
               ext;
        const QByteArray partName = encoded(path);
        createError = 0;
        if (anonymous) {
            // Linking the anonymous file through /proc/self/fd with AT_SYMLINK_FOLLOW gives it a
            // name, failing with EEXIST when the name is taken.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, partName.constData(),
                         AT_SYMLINK_FOLLOW) == 0)
                break;
        } else {
            // O_EXCL with O_NOFOLLOW never opens a file or follows a link already under that name.
            fd = ::open(partName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0666);
            if (fd >= 0) {
                ::flock(fd, LOCK_EX | LOCK_NB);
                break;
            }
        }
        createError = errno;
        if (createError != EEXIST)
            break;
    }
    // createError stays set only when no name was made; EEXIST then means all 100 names were
    // taken.
    if (createError != 0) {
        if (anonymous)
            ::close(fd);
        if (createError == EEXIST) {
            why = QStringLiteral("no free name for a new file in %1").arg(folder);
            return Result::Failed;
        }
        // A target that exists is refused, since replacing it needs a new file in this folder; a
        // new output is reported as failed.
        if (m_targetExisted) {
            why = cannotReplace(folder, errorText(createError));
            return Result::Refused;
        }
        why = QStringLiteral("the output file cannot be written: the folder %1 takes no new file "
                             "(%2)")
                  .arg(folder, errorText(createError));
        return Result::Failed;
    }
    m_partFd = fd;
    // An O_PATH descriptor to the named part lets partNow find where the file went if it is
    // renamed during the job.
    m_partPath = ::open(encoded(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    m_writePath = path;
    m_mode = Mode::Part;
    struct stat part = {};
    ::fstat(fd, &part);
    // Device and inode identify the part from now on; partIsOurs and otherJobWrites compare names
    // against them.
    m_partDev = part.st_dev;
    m_partIno = part.st_ino;
    // The mode as created under the umask and the folder's default ACL, restored by keepAttributes
    // for a new output.
    m_createdMode = part.st_mode & 07777;

    // A folder that ignores case holds the source under the output's name in another case,
    // though a file system may give the two names inodes of their own.
    struct stat sourceFolder = {};
    const QString sourcePath = finalTarget(source);
    // On a folder that ignores case, a target "/m/Song.ac3" with the source "/m/song.ac3" shares
    // the folder's inode and the folded name, so the job would write over its own source.
    if (foldsCase() && ::stat(encoded(folderOf(sourcePath)).constData(), &sourceFolder) == 0 &&
        sameFile(sourceFolder, m_folderAt) &&
        nameOf(sourcePath).toCaseFolded() == name.toCaseFolded()) {
        dropPart();
        why = theSourceItself(m_output);
        return Result::Refused;
    }
    // Our part is already named and locked before this scan, so a job that scans later sees it as
    // busy.
    if (otherJobWrites(log)) {
        dropPart();
        why = QStringLiteral("Another conversion is writing \"%1\" now. Choose another output "
                             "file, or wait until that conversion has ended.")
                  .arg(m_output);
        return Result::Refused;
    }
    if (!m_targetExisted)
        return Result::Ready;
    // In a sticky folder only the file's owner (or the folder's) may replace it.
    struct stat dir = {};
    const uid_t me = ::geteuid();
    // Root is exempt; otherwise a sticky folder lets only the file's or the folder's owner replace
    // it, checked with the owner prepare recorded.
    if (::stat(folderName.constData(), &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 &&
        m_targetAt.st_uid != me && dir.st_uid != me) {
        dropPart();
        why = cannotReplace(folder, QStringLiteral("a sticky folder, where only its owner may "
                                                   "replace %1")
                                        .arg(name));
        return Result::Refused;
    }
    // The new contents are the user's alone until they take the earlier file's place, and
    // its permissions with it.
    ::fchmod(fd, 0600);
    return Result::Ready;
}

bool OutputFile::foldsCase() const
{
    // The part's name always holds lower-case letters from its prefix, so its upper-case spelling
    // differs; it exists only where the folder ignores case.
    const QString name = nameOf(m_writePath);
    const QString other = folderOf(m_writePath) + u'/' + name.toUpper();
    struct stat st = {};
    return name.toUpper() != name && ::lstat(encoded(other).constData(), &st) == 0;
}

bool OutputFile::otherJobWrites(QStringList &log)
{
    const QString folder = folderOf(m_target);
    const QString ours = partPrefix(nameOf(m_target));
    // The folded name's part of the prefix, then the name's own.
    const QByteArray folded = encoded(ours.left(ours.indexOf(u'-', 14) + 1));
    const QByteArray exact = encoded(ours);
    DIR *dir = ::opendir(encoded(folder).constData());
    if (!dir)
        return false;
    QList<QByteArray> names;
    // Collects the parts of every output whose name folds to the same as ours.
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, folded.constData(), size_t(folded.size())) == 0)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    bool busy = false;
    int folds = -1; // not yet known
    for (const QByteArray &n : names) {
        // A name that matches only the folded part belongs to an output differing in case; it
        // counts only where the folder ignores case, which is tested once, on the first such name.
        if (!n.startsWith(exact)) {
            if (folds < 0)
                folds = foldsCase() ? 1 : 0;
            if (folds == 0)
                continue; // another file, whose name differs in case only
        }
        const QString path = folder + u'/' + QFile::decodeName(n);
        const QByteArray pathName = encoded(path);
        // Read-only is enough to take a flock; O_NOFOLLOW and the regular-file check below skip
        // links, fifos and devices.
        const Fd fd(::open(pathName.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st = {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Our own part is skipped: flock works per open file description, so this second open
        // would find our own lock and report a busy job.
        if (st.st_dev == m_partDev && st.st_ino == m_partIno)
            continue;
        // A lock that cannot be taken means a job holds it, so the output is in use.
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
            busy = true;
            continue;
        }
        // Unlocked: its job has ended without removing it, so it was killed. Removed only if
        // the name still holds the file that was found unlocked.
        struct stat now = {};
        if (::lstat(pathName.constData(), &now) == 0 && sameFile(now, st) &&
            ::unlink(pathName.constData()) == 0)
            log.append(
                QStringLiteral("A part file left by an interrupted conversion was removed: %1")
                    .arg(path));
    }
    return busy;
}

// Unlinks the name only while it still holds our part, then closes both descriptors, which
// releases the lock.
void OutputFile::dropPart()
{
    if (partIsOurs())
        ::unlink(encoded(m_writePath).constData());
    ::close(std::exchange(m_partFd, -1));
    if (m_partPath >= 0)
        ::close(std::exchange(m_partPath, -1));
    // Clearing the mode and path makes later commit and discard calls do nothing.
    m_mode = Mode::None;
    m_writePath.clear();
}

bool OutputFile::partIsOurs() const
{
    struct stat st = {};
    // lstat, so a symbolic link put under the part's name does not count as the part.
    return ::lstat(encoded(m_writePath).constData(), &st) == 0 && st.st_dev == m_partDev &&
           st.st_ino == m_partIno;
}

bool OutputFile::folderGone() const
{
    struct stat st = {};
    // A folder that is gone, or whose path now leads to another inode, counts as renamed or
    // removed.
    return ::stat(encoded(folderOf(m_target)).constData(), &st) != 0 || !sameFile(st, m_folderAt);
}

// The current path of the part, wherever it was renamed to, or empty when it no longer exists.
QString OutputFile::partNow() const
{
    if (m_partPath < 0)
        return {};
    QByteArray link(PATH_MAX, '\0');
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_partPath);
    // The kernel gives the current path of the file behind the O_PATH descriptor; the buffer is
    // cut to n before lstat reads it.
    const ssize_t n = ::readlink(self.constData(), link.data(), link.size());
    if (n <= 0 || !link.startsWith('/'))
        return {};
    link.truncate(n);
    struct stat st = {};
    if (::lstat(link.constData(), &st) != 0 || st.st_dev != m_partDev || st.st_ino != m_partIno)
        return {}; // deleted: the link's text then ends in " (deleted)"
    return QFile::decodeName(link);
}

QString OutputFile::lost() const
{
    // Empty outside Part mode or while the part is still under its name.
    if (m_mode != Mode::Part || partIsOurs())
        return {};
    if (folderGone())
        return QStringLiteral("the folder %1 was renamed or removed during the conversion, and "
                              "the new output with it")
            .arg(folderOf(m_target));
    return QStringLiteral("the new output %1 was moved or removed during the conversion")
        .arg(m_writePath);
}

void OutputFile::keepAttributes(QStringList &log)
{
    const QByteArray target = encoded(m_target);
    struct stat was = {};
    // stat follows links; a target gone since prepare is treated as a new output.
    if (::stat(target.constData(), &was) != 0) {
        ::fchmod(m_partFd, m_createdMode); // a new output, as the folder and umask make one
        return;
    }
    QStringList notKept;
    struct stat part = {};
    ::fstat(m_partFd, &part);
    // Root restores owner and group; another user can restore only the group, and only one they
    // belong to.
    if (::geteuid() == 0) {
        if ((was.st_uid != part.st_uid || was.st_gid != part.st_gid) &&
            ::fchown(m_partFd, was.st_uid, was.st_gid) != 0)
            notKept.append(QStringLiteral("owner"));
    } else if (was.st_gid != part.st_gid && ::fchown(m_partFd, uid_t(-1), was.st_gid) != 0) {
        notKept.append(QStringLiteral("group")); // the user is not in it
    }
    // The ACL the folder gave the new file gives way to the earlier file's, or to none.
    static const char acl[] = "system.posix_acl_access";
    bool hadAcl = false;
    const ssize_t size = ::listxattr(target.constData(), nullptr, 0);
    // The first listxattr call gives the size of the name list, the second fills it; the names are
    // zero-separated, so the split ends in an empty name, which the filter below skips.
    QByteArray names(size > 0 ? size : 0, '\0');
    const ssize_t got = size > 0 ? ::listxattr(target.constData(), names.data(), names.size()) : 0;
    for (const QByteArray &name : names.left(got > 0 ? got : 0).split('\0')) {
        if (name != acl && !name.startsWith("user."))
            continue;
        hadAcl = hadAcl || name == acl;
        const ssize_t length = ::getxattr(target.constData(), name.constData(), nullptr, 0);
        QByteArray value(length > 0 ? length : 0, '\0');
        if (length < 0 ||
            ::getxattr(target.constData(), name.constData(), value.data(), value.size()) < 0 ||
            ::fsetxattr(m_partFd, name.constData(), value.constData(), size_t(value.size()), 0) !=
                0)
            notKept.append(name == acl ? QStringLiteral("ACL") : QString::fromUtf8(name));
    }
    // Without this the ACL the folder gave the new file would stay on it.
    if (!hadAcl)
        ::fremovexattr(m_partFd, acl);
    // Set after fchown, which can clear setuid and setgid bits; 07777 carries those bits and the
    // sticky bit over too.
    if (::fchmod(m_partFd, was.st_mode & 07777) != 0)
        notKept.append(QStringLiteral("permissions"));
    if (!notKept.isEmpty())
        log.append(QStringLiteral("The new output could not keep the earlier file's %1: %2")
                       .arg(notKept.join(QStringLiteral(", ")), m_target));
}

QString OutputFile::commit(QStringList &log)
{
    // Direct mode has no part to commit, so success is returned at once.
    if (m_mode != Mode::Part)
        return {};
    keepAttributes(log);
    // Synced before the rename, so after a crash the target's name does not lead to data never
    // written.
    if (::fsync(m_partFd) != 0) {
        const QString error = errorText(errno);
        discard(log);
        return QStringLiteral("the new output could not be written to disk (%1)").arg(error);
    }
    if (!partIsOurs()) {
        QString why = lost();
        if (why.isEmpty())
            why = QStringLiteral("the file ffmpeg wrote was replaced by another meanwhile");
        discard(log);
        return why;
    }
    // What the job was asked to replace is what prepare found: a file that took its place
    // meanwhile, or appeared where there was none, is someone else's.
    struct stat now = {};
    const bool targetNow = ::stat(encoded(m_target).constData(), &now) == 0;
    // The target must still be the file prepare found; one that disappeared or changed inode is
    // left as it is.
    if (m_targetExisted && (!targetNow || !sameFile(now, m_targetAt))) {
        discard(log);
        return QStringLiteral("the output %1 was replaced or removed by another during the "
                              "conversion; it was left as it is")
            .arg(m_target);
    }
    const QByteArray from = encoded(m_writePath);
    const QByteArray to = encoded(m_target);
    // An existing target is replaced in one rename; a new output uses RENAME_NOREPLACE, so a file
    // made there meanwhile fails with EEXIST instead of being overwritten.
    int renamed = m_targetExisted ? ::rename(from.constData(), to.constData())
                                  : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD,
                                                to.constData(), RENAME_NOREPLACE);
    // File systems without the flag: the check above is the guard there.
    if (renamed != 0 && errno == EINVAL && !m_targetExisted && !targetNow)
        renamed = ::rename(from.constData(), to.constData());
    if (renamed != 0) {
        const int error = errno;
        discard(log);
        // Here EEXIST can only come from RENAME_NOREPLACE, so another made the output.
        if (error == EEXIST)
            return QStringLiteral("the output %1 was made by another during the conversion; "
                                  "it was left as it is")
                .arg(m_target);
        return QStringLiteral("the new output could not take the place of %1 (%2)")
            .arg(m_target, errorText(error));
    }
    // The part now is the output, so a later discard must not remove it; its descriptors stay open
    // until the destructor.
    m_mode = Mode::None;
    // The new name reaches the disk with its folder.
    const Fd folder(
        ::open(encoded(folderOf(m_target)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder is synced so the rename itself reaches the disk.
    if (folder.fd >= 0)
        ::fsync(folder.fd);
    return {};
}

void OutputFile::discard(QStringList &log)
{
    // Outside Part mode there is no part file to remove.
    if (m_mode != Mode::Part) {
        m_mode = Mode::None;
        return;
    }
    m_mode = Mode::None;
    // A file ffmpeg never wrote to is no output of its: removed without a word.
    struct stat st = {};
    const bool written = ::fstat(m_partFd, &st) == 0 && st.st_size > 0;
    // The part is removed under its own name, or under the path partNow finds after a rename; a
    // log line is written only if ffmpeg had put bytes into it.
    if (partIsOurs()) {
        if (::unlink(encoded(m_writePath).constData()) == 0 && written)
            log.append(
                QStringLiteral("The unfinished output file was removed: %1").arg(m_writePath));
    } else if (const QString now = partNow(); !now.isEmpty()) {
        if (::unlink(encoded(now).constData()) == 0 && written)
            log.append(QStringLiteral("The unfinished output file, moved away from %1 during the "
                                      "conversion, was removed: %2")
                           .arg(m_writePath, now));
    } else if (written) {
        log.append(QStringLiteral("The unfinished output file %1 was removed by another during "
                                  "the conversion")
                       .arg(m_writePath));
    }
    // For a replaced output, the log also says whether the earlier file is still the one prepare
    // found.
    if (!m_targetExisted)
        return;
    struct stat now = {};
    // The same inode under the target's name means the earlier file was not touched; otherwise the
    // message tells a vanished folder from a moved file.
    if (::stat(encoded(m_target).constData(), &now) == 0 && sameFile(now, m_targetAt))
        log.append(QStringLiteral("The earlier output file was not touched: %1").arg(m_target));
    else if (folderGone())
        log.append(QStringLiteral("The earlier output file is no longer at %1: its folder was "
                                  "renamed or removed during the conversion")
                       .arg(m_target));
    else
        log.append(QStringLiteral("The earlier output file is no longer at %1: it was moved or "
                                  "replaced during the conversion")
                       .arg(m_target));
}
