/*
 * Turns what one conversion gathered into its outcome and the text shown for it. decide() copies
 * program, limit and exit code, then picks the kind and its message from the first fact that holds
 * in a fixed order. describe() builds the log line from those fields, and notice() wraps
 * describe() for most failures.
 */
#include "outcome.h"

#include <tuple>
#include <utility>

JobOutcome JobOutcome::decide(const JobFacts &facts)
{
    JobOutcome o;
    o.program = facts.program;
    o.limitMs = facts.limitMs;
    o.exitCode = facts.exitCode;
    // A refusal comes before anything ran; an unexpected error is never hidden by what the
    // encoder did; how the encoder ended outweighs what it left, which counts only after a
    // run that ended well.
    const auto pick = [&]() -> std::pair<Kind, QString> {
        if (!facts.refused.isEmpty())
            return {Refused, facts.refused};
        // Reached only when nothing was refused.
        if (!facts.error.isEmpty())
            return {OutputProblem, facts.error};
        if (!facts.unprepared.isEmpty())
            return {OutputProblem, facts.unprepared};
        if (!facts.startError.isEmpty())
            return {FailedToStart, facts.startError};
        if (facts.stopped)
            return {Stopped, {}};
        if (facts.timedOut)
            return {TimedOut, {}};
        if (facts.crashed)
            return {Crashed, {}};
        // Reached only when nothing above held, so a nonzero code after the runner stopped or
        // timed out is reported as Stopped or TimedOut.
        if (facts.exitCode != 0)
            return {ExitCode, {}};
        // With exitCode 1 and outputProblem set, ExitCode wins; only exitCode 0 lets outputProblem
        // decide.
        if (!facts.outputProblem.isEmpty())
            return {OutputProblem, facts.outputProblem};
        return {Success, {}};
    };
    std::tie(o.kind, o.error) = pick();
    return o;
}

QString JobOutcome::describe() const
{
    switch (kind) {
    case Success:
        return QStringLiteral("%1 finished").arg(program);
    case FailedToStart:
        return QStringLiteral("%1 could not be started: %2").arg(program, error);
    case Crashed:
        return QStringLiteral("%1 crashed or was killed").arg(program);
    case ExitCode:
        // program fills %1 first, then the int exitCode fills %2.
        return QStringLiteral("%1 exited with code %2").arg(program).arg(exitCode);
    case Stopped:
        return QStringLiteral("%1 was stopped by the user").arg(program);
    case TimedOut:
        return QStringLiteral("%1 did not end within %2 ms and was stopped")
            .arg(program)
            .arg(limitMs);
    case OutputProblem:
    // error already holds the whole message here, so program is not added.
    case Refused:
        return error;
    }
    return QString();
}

QString JobOutcome::notice() const
{
    switch (kind) {
    case Success:
        return QStringLiteral("Finished");
    case Refused:
        return error;
    case Stopped:
        return QStringLiteral("The conversion was stopped. The log shows the details.");
    case FailedToStart:
    case Crashed:
    case ExitCode:
    case TimedOut:
    case OutputProblem:
        // Wraps describe(), e.g. "Conversion failed: ffmpeg exited with code 1. The log shows the
        // details."
        return QStringLiteral("Conversion failed: %1. The log shows the details.").arg(describe());
    }
    return QString();
}
