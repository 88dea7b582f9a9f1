#pragma once

#include "http/parametermap.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <functional>

// Version, capabilities and system facts; starting the boot loader and the
// file manager; rendering HTML to PDF.
class SystemFun : public QObject
{
    Q_OBJECT
public:
    explicit SystemFun(QObject *parent = nullptr);
    // Reads the PDF limits from group "pdf" of the config.ini at `configPath`,
    // anew for every rendering.
    explicit SystemFun(const QString &configPath, QObject *parent = nullptr);

    // The general-information JSON of the running executable.
    QByteArray getGeneralInfo();
    // The same for an executable at `executablePath`: "runAsAdmin" is a test of
    // that name (the elevated copy's name ends with "admin"), not of privileges.
    static QByteArray generalInfo(const QString &executablePath);

    // The boot loader's five arguments from the stored connection settings:
    // port number - 1, baud code, mode + 3, slave address, device identifier.
    QStringList bootloaderArguments();

    // What a rendering may take. Each is read from config.ini ("pdf" group);
    // a missing, non-numeric or non-positive value takes the default.
    struct PdfLimits
    {
        int cpuSeconds = 30;   // processor time of the renderer
        int memoryMB = 1024;   // address space of the renderer, its PDF included
        int wallSeconds = 60;  // from the renderer's start to its PDF
        int queueSeconds = 30; // waiting for a free renderer; 0 refuses at once
    };
    PdfLimits pdfLimits() const;

    struct PdfResult
    {
        enum Outcome {
            Rendered,    // `pdf` holds the document
            CpuLimit,    // it needed more processor time than allowed
            MemoryLimit, // it needed more memory than allowed
            TimeLimit,   // it was not finished within the wall-clock limit
            Busy,        // the renderers stayed taken for the whole queue wait
            CannotStart, // no renderer process could be started
            Failed,      // the renderer ended without a PDF
            Cancelled,   // the caller gave up (its client went away)
            Aborted,     // Orvo is ending
        };
        Outcome outcome = Failed;
        QByteArray pdf;
        // For the user: what happened, in a sentence or two. Empty when rendered.
        QString message;
    };

    // At most this many renderers run at once; further renderings wait for one.
    static constexpr int maxRenderers = 2;

    // Renders HTML into an A4 PDF document in a child process (the running
    // executable in its render mode) under the limits above. `cancelled` is asked
    // about every 50 ms while the rendering waits or runs; once it answers true
    // the renderer is killed at once. Safe to call from several threads at once.
    PdfResult htmlToPdf(const QString &html, const std::function<bool()> &cancelled);
    // The same without cancellation: the PDF, or empty when it cannot be produced.
    QByteArray htmlToPdf(const QString &html);

    // Kills every running renderer and makes every rendering, waiting or
    // running, return Aborted at once; later ones are refused the same way.
    // For ending the process.
    static void abortRenders();
    // False in a build with sanitizers, which reserve more address space than any
    // limit allows: there renderers run without the memory limit.
    static bool memoryLimitApplies();
    // The executable started as renderer; by default the running one
    // (/proc/self/exe, which stays this build even if the file is replaced).
    static void setRendererProgram(const QString &program);

    // "runFirmwareUpdater": starts the boot loader; always {"ok":"1"}.
    QByteArray runFirmwareUpdater();
    // "openFtpInExplorer": opens "address" in the file manager.
    QByteArray openFtpInExplorer(const ParameterMap &params);

    // Whether openFtpInExplorer hands `address` to the file manager: an ftp,
    // ftps or sftp URL, or an existing directory given by its absolute path.
    static bool isOpenableAddress(const QString &address);

private:
    QHash<int, int> baudCodes;
    QString configPath;
};
