#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <cstdio>

class Batch;
class QTimer;

// What kelvane-convert shows of a batch. Results a command asked for (the probe's texts, the
// command lines, the JSON events) go to standard output; everything for the person (progress,
// outcomes, the summary) goes to standard error, so that a pipe gets only the results.
//
// Every text that comes from outside (a name, what a file or ffmpeg said, an option's value) is
// written through visible(): the only control characters that reach a terminal or a pipe as
// text are the view's own line ends and redraws. JSON escapes its strings itself.
class CliView final : public QObject
{
    Q_OBJECT
public:
    enum class Style
    {
        Terminal, // standard error is a terminal: running jobs redrawn in place
        Plain,    // one line per ended source, no escape codes
        Quiet,    // refusals and failures only
        Json      // events on standard output, nothing on standard error
    };
    CliView(Batch &batch, Style style, QObject *parent = nullptr);

    // Standard error's width in columns on a terminal; 80 when unknown.
    static int terminalWidth();
    // text with its control and format characters written as escapes (\n, \x1b, \u202e):
    // raw, they would move the cursor, clear or retitle the terminal, reorder the line, or
    // split the one line a source has in two.
    static QString visible(const QString &text);

signals:
    // Standard output no longer takes what is written (its reader has gone): results would be
    // lost, so the batch should stop.
    void outputClosed();

private:
    void probed(int index);
    void tracksListed(int index);
    void commandReady(int index, const QString &line);
    void started(int index);
    void progressed(int index, qint64 encodedMs, double speed);
    void ended(int index);
    void finished();

    void json(const QJsonObject &object);
    void out(const QString &text);
    void err(const QString &text);
    // The line that tells how a source ended.
    QString endLine(int index) const;
    // Terminal: the running jobs and the count, drawn over the last ones.
    void redraw();
    void clearDrawn();
    QString jobLine(int index, int width) const;

    struct Running
    {
        QElapsedTimer clock;
        qint64 encodedMs = 0;
        double speed = -1;
        qint64 lastJsonMs = -1;
        // A figure held back by the rate limit, given before the job's end.
        bool jsonPending = false;
    };
    void jsonProgress(int index, Running &running);

    Batch &m_batch;
    const Style m_style;
    QHash<int, Running> m_running;
    QTimer *m_redraw = nullptr;
    int m_drawnLines = 0;
    int m_ended = 0;
    bool m_outputClosed = false;
};
