#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// The three operations the probe needs of the media-probing library.
class MediaLibrary
{
public:
    using Handle = void *;
    // libmediainfo's own numbers of the kinds.
    enum StreamKind
    {
        General = 0,
        Video = 1,
        Audio = 2,
        Text = 3
    };
    // One value asked for: the parameter of the stream-th stream of the kind (from 0).
    struct Query
    {
        StreamKind kind = General;
        quint32 stream = 0;
        QByteArray parameter;
    };

    virtual ~MediaLibrary() = default;
    // name is the path as the 8-bit text the file system expects.
    virtual Handle open(const QByteArray &name) = 0;
    // Reads the file open on fd, which the call takes over, instead of opening one by name;
    // suffix is the name's extension, the library's first guess at the format. A library that
    // cannot closes fd and throws KelvaneError.
    virtual Handle openDescriptor(int fd, const QByteArray &suffix);
    // A file the caller opened itself (an output it wrote, never a source), which the call takes
    // over; name is the path it was opened by, for messages. A library that reads only files it
    // opens closes fd and opens name.
    virtual Handle openOpened(int fd, const QByteArray &name);
    // A setting of the library ("ParseSpeed", "1") for the next open only.
    virtual void option(const QByteArray &, const QByteArray &) {}
    // The serial numbers of an Ogg file's streams in the order they begin, read from the file's
    // first pages when it was opened; empty for any other file.
    virtual QList<quint32> oggSerials(Handle) { return {}; }
    // The answer is copied out of the library at once: the library reuses its buffer.
    virtual QByteArray get(Handle handle, StreamKind kind, const char *parameter) = 0;
    // The same of the stream-th stream of the kind (from 0); a library that knows only the
    // first answers nothing for the others.
    virtual QByteArray get(Handle handle, StreamKind kind, quint32 stream, const char *parameter)
    {
        return stream == 0 ? get(handle, kind, parameter) : QByteArray();
    }
    // The answers to every query, in their order, as get() gives each: a library in another
    // process answers them all in one exchange.
    virtual QList<QByteArray> getMany(Handle handle, const QList<Query> &queries);
    virtual void close(Handle handle) = 0;

    // Ends a call in progress on another thread, or the next call if none runs, for libraries
    // that can: that call then throws ProbeCancelled. clearCancel() forgets one that came
    // after the last call had ended.
    virtual void cancel() {}
    virtual void clearCancel() {}
};

// One opened file; gives the handle back on every path, a failed number reading included.
class OpenedMedia
{
public:
    OpenedMedia(MediaLibrary &library, const QString &fileName);
    // See MediaLibrary::openOpened.
    OpenedMedia(MediaLibrary &library, int fd, const QString &fileName);
    ~OpenedMedia() { m_library.close(m_handle); }
    OpenedMedia(const OpenedMedia &) = delete;
    OpenedMedia &operator=(const OpenedMedia &) = delete;

    QByteArray get(MediaLibrary::StreamKind kind, const char *parameter, quint32 stream = 0)
    {
        return stream == 0 ? m_library.get(m_handle, kind, parameter)
                           : m_library.get(m_handle, kind, stream, parameter);
    }
    QList<QByteArray> getMany(const QList<MediaLibrary::Query> &queries)
    {
        return m_library.getMany(m_handle, queries);
    }
    QList<quint32> oggSerials() { return m_library.oggSerials(m_handle); }

private:
    MediaLibrary &m_library;
    MediaLibrary::Handle m_handle;
};

// libmediainfo through its C interface, loaded at the first open(); a library that cannot be
// loaded is reported by open() as an error the user sees.
class LibMediaInfo final : public MediaLibrary
{
public:
    Handle open(const QByteArray &name) override;
    // Feeds the library from fd, seeking where it asks, so that it never opens the file itself.
    Handle openDescriptor(int fd, const QByteArray &suffix) override;
    void option(const QByteArray &name, const QByteArray &value) override;
    QList<quint32> oggSerials(Handle handle) override { return m_serials.value(handle); }
    QByteArray get(Handle handle, StreamKind kind, const char *parameter) override;
    QByteArray get(Handle handle, StreamKind kind, quint32 stream, const char *parameter) override;
    void close(Handle handle) override;

private:
    Handle create();
    void feed(Handle handle, int fd, qint64 size);

    QList<std::pair<QByteArray, QByteArray>> m_options;
    QHash<Handle, QList<quint32>> m_serials;
};

// Thrown by a HelperMediaInfo call that cancel() ended.
struct ProbeCancelled
{};
