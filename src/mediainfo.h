#pragma once

#include <QByteArray>
#include <QString>

// The three operations the probe needs of the media-probing library.
class MediaLibrary
{
public:
    using Handle = void *;
    enum StreamKind
    {
        General = 0,
        Audio = 2
    };

    virtual ~MediaLibrary() = default;
    // name is the path as the 8-bit text the file system expects.
    virtual Handle open(const QByteArray &name) = 0;
    // Reads the file open on fd, which the call takes over, instead of opening one by name.
    // A library that cannot closes fd and throws KelvaneError.
    virtual Handle openDescriptor(int fd);
    // The answer is copied out of the library at once: the library reuses its buffer.
    virtual QByteArray get(Handle handle, StreamKind kind, const char *parameter) = 0;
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
    ~OpenedMedia() { m_library.close(m_handle); }
    OpenedMedia(const OpenedMedia &) = delete;
    OpenedMedia &operator=(const OpenedMedia &) = delete;

    QByteArray get(MediaLibrary::StreamKind kind, const char *parameter)
    {
        return m_library.get(m_handle, kind, parameter);
    }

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
    Handle openDescriptor(int fd) override;
    QByteArray get(Handle handle, StreamKind kind, const char *parameter) override;
    void close(Handle handle) override;
};

// Thrown by a HelperMediaInfo call that cancel() ended.
struct ProbeCancelled
{};
