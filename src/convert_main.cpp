// kelvane-convert: the window's verified conversion for one file or a batch, from a terminal or
// a script. The options are read here; the batch and its checks live in the core.
#include "batch.h"
#include "cliview.h"
#include "endsignals.h"
#include "helpermediainfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSet>

#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Returned by usage(), both for parse errors and for errors batch::plan reports, as the help
// text's "2 usage error".
constexpr int UsageStatus = 2;

// One option and what its value sets; the table is where options are added.
struct Setting
{
    QCommandLineOption option;
    // Given the option's last value, or an empty string for options that take none; flags and
    // modes ignore it.
    std::function<void(BatchOptions &, const QString &)> set;
};

// Builds the table anew on each call. Help texts embed batch::defaults() and every preset row, and
// the table's order is the order of options in the help.
QList<Setting> settings()
{
    // Wraps a pointer to a QString member of BatchOptions; for example, "-f MP2" sets
    // options.format to "MP2".
    const auto value = [](QString BatchOptions::*field) {
        return [field](BatchOptions &o, const QString &v) { o.*field = v; };
    };
    // Only ever sets the flag to true; no option turns one off again.
    const auto flag = [](bool BatchOptions::*field) {
        return [field](BatchOptions &o, const QString &) { o.*field = true; };
    };
    // Every mode option writes the same field, and main applies options in table order. So with
    // both --probe and --list-tracks, ListTracks wins because it comes later in the table.
    const auto mode = [](BatchOptions::Mode m) {
        return [m](BatchOptions &o, const QString &) { o.mode = m; };
    };
    const Requested defaults = batch::defaults();
    QStringList presetRows;
    // Each preset becomes one help row, such as "NAME (FORMAT RATE Hz, STANDARD)", joined by
    // commas.
    for (const Preset &p : presets::table())
        presetRows.append(QStringLiteral("%1 (%2 %3 Hz, %4)")
                              .arg(p.name, p.format, QString::number(p.rate), p.standard));
    return {
        {{{"f", "format"},
          "The format: " + batch::formatNames().join(" or ") + " (default: " + defaults.format +
              ").",
          "FORMAT"},
         value(&BatchOptions::format)},
        {{{"b", "bitrate"},
          "The bitrate in kbit/s, one the format's encoder takes at the rate and channels "
          "(default: " +
              defaults.bitrate + ").",
          "KBIT"},
         value(&BatchOptions::bitrate)},
        {{{"r", "rate"},
          "The sampling rate: 48000, 44100 or 32000 (default: " + defaults.rate + ").",
          "HZ"},
         value(&BatchOptions::rate)},
        {{{"c", "channels"},
          "The channels: 1, 2 or 6 (5.1; AC3 only), or source: the source's count up to what "
          "the format holds (default: " +
              defaults.channels + ").",
          "N"},
         value(&BatchOptions::channels)},
        {{"preset",
          "The settings of a target, which an option may change within the target's standard: " +
              presetRows.join(", ") + ".",
          "NAME"},
         value(&BatchOptions::preset)},
        {{{"o", "output"},
          "The output of the one source (default: beside it, named from it).",
          "FILE"},
         value(&BatchOptions::output)},
        {{{"d", "output-dir"}, "The folder for every output, each named from its source.", "DIR"},
         value(&BatchOptions::outputDir)},
        {{{"y", "overwrite"}, "Replace outputs that exist (refused otherwise)."},
         flag(&BatchOptions::overwrite)},
        {{{"j", "jobs"}, "How many jobs encode at once.", "N", BatchOptions().jobs},
         value(&BatchOptions::jobs)},
        {{"into",
          "Write the new track into a copy of the source's container (.mkv, .mp4, .mov) named "
          "FILE, after the track it was made from, beside every stream of the source.",
          "FILE"},
         value(&BatchOptions::into)},
        {{"replace-track", "With --into: leave out the track the new one was made from."},
         flag(&BatchOptions::replaceTrack)},
        {{"default", "With --into: make the new track the default audio track."},
         flag(&BatchOptions::makeDefault)},
        {{"probe", "Print each source's summary and estimate; convert nothing."},
         mode(BatchOptions::Mode::Probe)},
        {{"print-command", "Print each job's ffmpeg command line; run nothing."},
         mode(BatchOptions::Mode::PrintCommand)},
        {{"list-tracks", "Print each source's audio tracks, one a line; convert nothing."},
         mode(BatchOptions::Mode::ListTracks)},
        {{{"t", "track"},
          "The audio track to convert: its number from 1, or lang:CODE for the first in that "
          "language (default: the track flagged default, else the first).",
          "N|lang:CODE"},
         value(&BatchOptions::track)},
    };
}

// Does nothing: with a handler installed, a write to a closed pipe returns EPIPE instead of ending
// the process.
extern "C" void onBrokenPipe(int) {}

// Writes the message to standard error and returns the usage status, so main can return it
// directly.
int usage(const QString &message)
{
    std::fprintf(stderr, "kelvane-convert: %s\nTry 'kelvane-convert --help' for more.\n",
                 CliView::visible(message).toLocal8Bit().constData());
    return UsageStatus;
}

// The arguments that are not UTF-8, as Qt decodes them, with the values of "--name=VALUE" and
// "-oVALUE" among them: decoded, their bytes are replaced, and no file answers to the name.
QSet<QString> undecodableArguments(int argc, char *argv[])
{
    QSet<QString> names;
    // Starts at 1 to skip the program's own name.
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        const QString name = QFile::decodeName(raw);
        // Re-encoding reproduces the bytes only when the decoding lost nothing, so such arguments
        // are skipped.
        if (QFile::encodeName(name) == raw)
            continue;
        names.insert(name);
        // For "--name=VALUE" the part after '=' is added. Without '=', indexOf gives -1 and mid(0)
        // is the whole argument again, which the set absorbs. For "-oVALUE", mid(2) drops the dash
        // and the letter.
        if (const qsizetype equals = name.indexOf(QLatin1Char('=')); name.startsWith(u"--"))
            names.insert(name.mid(equals + 1));
        else if (name.startsWith(u'-'))
            names.insert(name.mid(2));
    }
    return names;
}

} // namespace

int main(int argc, char *argv[])
{
    const QSet<QString> undecodable = undecodableArguments(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvane-convert"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVANE_PRODUCT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Converts the audio of each SOURCE into AC3 or MP2 with ffmpeg, and says \"finished\" "
        "only for an output that was verified whole.\n\nExit status: 0 all finished, 1 a "
        "conversion failed, 2 usage error, 3 a source or output was refused, 128+N stopped by "
        "signal N."));
    const QList<Setting> table = settings();
    for (const Setting &s : table)
        parser.addOption(s.option);
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Events on standard output, one JSON object "
                                                 "per line; nothing on standard error."));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Print refusals and failures only."));
    parser.addOption(json);
    parser.addOption(quiet);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("A media file."),
                                 QStringLiteral("SOURCE..."));

    // parse() rather than process(): unknown options or missing values come back here and exit
    // with status 2 through usage().
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(help)) {
        // Qt's first line names the program by the path it was started as.
        QString text = parser.helpText();
        // Only the text before the first newline is replaced; the option list after it stays as Qt
        // wrote it.
        text.replace(0, text.indexOf(QLatin1Char('\n')),
                     QStringLiteral("Usage: kelvane-convert [OPTION]... SOURCE..."));
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("kelvane-convert %s\n", KELVANE_PRODUCT_VERSION);
        return 0;
    }

    BatchOptions options;
    // Applied in table order. A repeated option keeps its last value, so "-f AC3 -f MP2" gives
    // MP2.
    for (const Setting &s : table) {
        if (parser.isSet(s.option)) {
            const QStringList values = parser.values(s.option);
            s.set(options, values.isEmpty() ? QString() : values.last());
        }
    }
    options.sources = parser.positionalArguments();
    // Lets the batch recognise source or output names that were mangled when decoded, as listed by
    // undecodableArguments.
    options.undecodable = undecodable;
    QString error;
    // Problems in the options come back through error, not as an exception, and end the program
    // with the usage status before anything runs.
    QList<BatchItem> items = batch::plan(options, error);
    if (!error.isEmpty())
        return usage(error);

    // Precedence is json, then quiet, then a terminal on standard error, else plain. With both
    // --json and --quiet, the style is Json.
    CliView::Style style = CliView::Style::Plain;
    if (parser.isSet(json))
        style = CliView::Style::Json;
    else if (parser.isSet(quiet))
        style = CliView::Style::Quiet;
    else if (::isatty(STDERR_FILENO))
        style = CliView::Style::Terminal;

    // The signals are caught before the first probe or job: none of them can be left behind.
    EndSignals endSignals;
    // The batch takes ownership of the media-info backend and of the planned items.
    Batch batchRun(options, std::move(items), std::make_unique<HelperMediaInfo>());
    CliView view(batchRun, style);
    QObject::connect(&endSignals, &EndSignals::endRequested, &batchRun, &Batch::stop);
    // A reader that goes away (a pipe into head) stops the batch as its signal would, but
    // through the same orderly stop: no job is killed half-way with its part file left.
    // Caught rather than ignored, so that ffmpeg starts with the default again.
    std::signal(SIGPIPE, onBrokenPipe);
    // The stop is given SIGPIPE as its cause, as if that signal had arrived.
    QObject::connect(&view, &CliView::outputClosed, &batchRun,
                     [&batchRun] { batchRun.stop(SIGPIPE); });
    // Queued, so a finished signal emitted before exec() begins still quits once the event loop
    // runs, instead of being lost.
    QObject::connect(&batchRun, &Batch::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    batchRun.start();
    QCoreApplication::exec();
    // Read only after the event loop has returned, that is, once the batch has finished.
    return batchRun.exitStatus();
}
