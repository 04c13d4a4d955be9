#pragma once

#include <QObject>
#include <QString>

// What one conversion gathered on its way, from which its outcome is decided in one place.
// Each text is empty unless that thing happened.
struct JobFacts
{
    QString program;
    qint64 limitMs = 0;
    // Nothing ran: the output may not be written now. The whole message for the person.
    QString refused;
    // The job ended by an error it did not expect (an exception), at any step.
    QString error;
    // The output could not be got ready, so the encoder never started.
    QString unprepared;
    // The encoder could not be started.
    QString startError;
    // The runner ended the encoder: at the person's request, or at the time limit.
    bool stopped = false;
    bool timedOut = false;
    // The encoder ended by itself: by a signal, or with this exit code.
    bool crashed = false;
    int exitCode = 0;
    // What the encoder left is not a whole file, or could not be put in the output's place.
    QString outputProblem;
};

// How one conversion ended.
struct JobOutcome
{
    Q_GADGET
public:
    enum Kind
    {
        Success,
        FailedToStart,
        Crashed,
        ExitCode,
        Stopped,
        TimedOut,
        // The encoder said it succeeded, but what it left is not a whole file; or the job
        // could not get the output ready. error says what.
        OutputProblem,
        // Nothing ran: the output may not be written now (it is the source, or another job
        // writes it). error is the whole message for the person.
        Refused
    };
    Q_ENUM(Kind)
    Kind kind = Success;
    int exitCode = 0;
    QString program;
    QString error;
    qint64 limitMs = 0;

    // The one place where facts become an outcome: the first fact in this order decides.
    static JobOutcome decide(const JobFacts &facts);

    bool succeeded() const { return kind == Success; }
    // One line for the log, e.g. "ffmpeg exited with code 1".
    QString describe() const;
    // What the person is told at the end, in the notice and on the desktop.
    QString notice() const;
};
