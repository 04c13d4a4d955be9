#pragma once

#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

// The file-system side of one job's output. Everything here may block on a mount that has
// stopped answering, so it runs on the job's own thread, never on the window's.
//
// Invariants:
// - The only file this object ever deletes, renames or changes is the part file it created
//   itself (O_TMPFILE, then linked under a fresh name; O_CREAT | O_EXCL where the file system
//   has no O_TMPFILE), known by its device and inode, never by its path alone.
// - The user's output is replaced in one rename() of the part file over it, once the part file
//   and its attributes are on the disk (fsync), or not at all: until then it does not move or
//   change. Through a symbolic link the link's final target is replaced and the link stays.
//   The rename replaces only what the job was asked to replace: the earlier file as prepare
//   found it, or nothing where there was none; a file put there during the conversion is left
//   as it is and the job fails.
//   An output that cannot be replaced that way (its folder takes no new file, or lets only the
//   file's owner replace it) is refused before anything runs. A device or a pipe is written as
//   it is.
// - The new file keeps what its owner set on the earlier one: its mode, POSIX ACL and user.*
//   extended attributes, and its group where the user may give it (root: owner and group).
// - One job per output file across all processes, as the file system compares names: every job
//   holds an exclusive flock() on its part file for as long as it lives (the kernel drops it
//   when the process dies). A part file's name carries the output's name folded to one case
//   and the name as it is; it is the same output's when both match, or when the folded names
//   match and the folder ignores case (the job finds its own part file under another case).
//   Such a part file that is locked belongs to a running job, so the new job is refused; one
//   that is not locked was left by a killed run and is removed.
// - A copy of an output kept in /tmp/kelvane-UID by an earlier version is never written over
//   anything: the log says where it is.
class OutputFile
{
public:
    explicit OutputFile(const QString &output);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    enum class Result
    {
        Ready,
        Refused, // before anything ran: the text is for a message box
        Failed   // the output cannot be written: the text is for "Conversion failed: %1"
    };
    // Gets the output ready for ffmpeg, unless it is the source under another name (also one a
    // file system hides), cannot be replaced in one step, or another job writes it. Lines for
    // the log go to log.
    Result prepare(const QString &source, QString &why, QStringList &log);

    // Empty when output may be written; otherwise why not: it is the source under another name.
    static QString refusal(const QString &source, const QString &output);

    // The file ffmpeg is to write and the monitor follows.
    QString writePath() const { return m_writePath; }
    // The file the output names: the output, or its link's final target.
    QString target() const { return m_target; }
    // ffmpeg writes a new file, which replaces the output in one step.
    bool replacesInOneStep() const { return m_mode == Mode::Part; }
    // The output is not a regular file (a device, a pipe): written as it is and not verified.
    bool direct() const { return m_mode == Mode::Direct; }
    // Empty while the part file is where ffmpeg was told to write it; otherwise what became of
    // it, as a phrase for "Conversion failed: %1".
    QString lost() const;

    // After a verified run: puts the new file in the output's place. Empty, or why it could
    // not (the earlier output is then as it was).
    QString commit(QStringList &log);
    // After a failed run: removes what this job wrote and leaves the earlier output as it was.
    void discard(QStringList &log);

    // The part file's name prefix for an output file name.
    static QString partPrefix(const QString &fileName);

private:
    enum class Mode
    {
        None,
        Part,
        Direct
    };
    Result preparePart(const QString &source, QString &why, QStringList &log);
    // Another running job's part file of this output; removes those left by killed runs.
    bool otherJobWrites(QStringList &log);
    bool partIsOurs() const;
    bool foldsCase() const;
    bool folderGone() const;
    // Where the part file is now, following its folder's renames; empty once it is deleted.
    QString partNow() const;
    // The earlier output's mode, owner, ACL and user attributes onto the part file; lines for
    // what could not be kept.
    void keepAttributes(QStringList &log);
    // Removes the part file just made, before ffmpeg has seen it.
    void dropPart();

    const QString m_output;
    QString m_target;    // the file to be replaced: the output, or its link's final target
    QString m_writePath; // what ffmpeg writes
    Mode m_mode = Mode::None;
    bool m_targetExisted = false;
    struct stat m_targetAt = {}; // the earlier output as prepare found it
    struct stat m_folderAt = {}; // its folder
    mode_t m_createdMode = 0;    // the part file's mode as the folder and umask made it
    int m_partFd = -1;           // written, locked
    int m_partPath = -1;         // O_PATH to its name, which follows the folder's renames
    dev_t m_partDev = 0;
    ino_t m_partIno = 0;
};
