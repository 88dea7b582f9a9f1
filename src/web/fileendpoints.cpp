#include "web/fileendpoints.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "system/systemfun.h"

#include <QIODevice>
#include <QString>

namespace fileendpoints {

namespace {

void badRequest(HttpResponse &response)
{
    response.setStatus(400, "Bad Request");
    response.write(QByteArray(), true);
}

// A line break in the name would end the header early and let the rest of the
// name become headers of its own.
bool isSafeHeaderValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// A PDF that was not made is never sent as an empty or broken download: the
// page gets a status that says whose fault it was and a sentence saying why.
void failedPdf(HttpResponse &response, const SystemFun::PdfResult &pdf)
{
    using Outcome = SystemFun::PdfResult::Outcome;
    switch (pdf.outcome) {
    case Outcome::CpuLimit:
    case Outcome::MemoryLimit:
    case Outcome::TimeLimit:
        response.setStatus(422, "Unprocessable Content");
        break;
    case Outcome::Busy:
        response.setStatus(503, "Service Unavailable");
        response.setHeader("Retry-After", "5");
        break;
    case Outcome::Cancelled:
    case Outcome::Aborted:
        response.setStatus(503, "Service Unavailable");
        break;
    case Outcome::Rendered:
    case Outcome::CannotStart:
    case Outcome::Failed:
        response.setStatus(500, "Internal Server Error");
        break;
    }
    response.setHeader("Content-type", "text/plain; charset=utf-8");
    response.write(pdf.message.toUtf8(), true);
}

} // namespace

void save(HttpRequest &request, HttpResponse &response, const ParameterMap &params, SystemFun *systemFun)
{
    if (!params.contains("filename") || !params.contains("fileContent")) {
        badRequest(response);
        return;
    }
    const QByteArray filename = params.value("filename");
    if (!isSafeHeaderValue(filename)) {
        badRequest(response);
        return;
    }

    if (filename.contains(".pdf")) {
        QByteArray html = params.value("fileContent");
        const qsizetype nul = html.indexOf('\0');
        if (nul >= 0)
            html.truncate(nul);
        const SystemFun::PdfResult pdf =
            systemFun->htmlToPdf(QString::fromUtf8(html), [&request] { return request.clientGone(); });
        if (pdf.outcome != SystemFun::PdfResult::Rendered) {
            failedPdf(response, pdf);
            return;
        }
        response.setStatus(200, "OK");
        response.setHeader("Content-Disposition", "attachment; filename=" + filename);
        response.setHeader("Content-type", "application/pdf");
        response.write(pdf.pdf, true);
        return;
    }

    response.setStatus(200, "OK");
    response.setHeader("Content-Disposition", "attachment; filename=" + filename);

    // Echoed from the request, so it passes the same test as the file name.
    const QByteArray contentType = request.getHeader("Content-type");
    if (!contentType.isEmpty() && isSafeHeaderValue(contentType))
        response.setHeader("Content-type", contentType);
    response.write(params.value("fileContent"), true);
}

void load(HttpRequest &request, HttpResponse &response)
{
    QIODevice *file = request.getUploadedFile("uploadedfile");
    if (!file) {
        badRequest(response);
        return;
    }
    response.setStatus(200, "OK");
    response.setHeader("Content-type", "text/plain");
    response.write(file->readAll(), true);
}

} // namespace fileendpoints
